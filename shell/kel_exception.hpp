// The shell's error: a failed client-library status with its message.
#pragma once

#include "api/kel_api.h"

#include <cstdint>
#include <exception>
#include <string>

namespace kel::sh {

class kel_exception : public std::exception {
public:
    // REQUIRES: status != 0. Takes the library's message for the status (cut
    // to 99 characters) and, for status 1, the thread's last system error.
    explicit kel_exception(kel_error_t status);

    const char* what() const noexcept override { return message_; }
    kel_error_t status() const noexcept { return status_; }

    // For status 1 the system's message for the recorded system error;
    // empty for every other status.
    std::string system_detail() const;

private:
    char message_[100];
    std::uint32_t system_error_ = 0;
    kel_error_t status_;
};

// Nothing for status 0; otherwise throws kel_exception(status).
void throw_if_error(kel_error_t status);

}  // namespace kel::sh
