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
    char text[256] = {};
    // The GNU strerror_r returns its text, which may not be in `text`.
    const char* message = strerror_r(static_cast<int>(system_error_), text, sizeof text - 1);
    if (message == nullptr || *message == '\0') return "unknown system error";
    return message;
}

void throw_if_error(kel_error_t status) {
    if (status != 0) throw kel_exception(status);
}

}  // namespace kel::sh
