#include "shell/kel_exception.hpp"

#include <cerrno>
#include <cstring>

namespace kel::sh {

kel_exception::kel_exception(kel_error_t status) : status_(status) {
    message_[0] = '\0';
    kel_error(status, message_, sizeof message_);
    // Read after kel_error, which the system error must survive.
    if (status == kel_e_system) system_error_ = static_cast<std::uint32_t>(errno);
}

std::string kel_exception::system_detail() const {
    if (status_ != kel_e_system) return {};
    // The system's own text, untranslated; strerror_r would make one up
    // ("Unknown error N") for a code the system has no text for.
    const char* message = strerrordesc_np(static_cast<int>(system_error_));
    if (message == nullptr || *message == '\0') return "unknown system error";
    return message;
}

void throw_if_error(kel_error_t status) {
    if (status != 0) throw kel_exception(status);
}

}  // namespace kel::sh
