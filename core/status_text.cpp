/*
 * Maps a status code to a fixed English text by indexing a constant table. The table starts at
 * code -1, so every lookup shifts the code by one. Order is what ties a text to its code:
 * inserting or removing an entry in the middle shifts all later texts. The returned pointers refer
 * to string literals, so they stay valid for the whole program.
 */
#include "core/status_text.hpp"

#include <array>

namespace kel::api {

namespace {

// Serves codes outside the table and also fills the slot of the unassigned code 13, so both give
// the same text.
constexpr const char* unknown_text = "An unknown error occurred.";

// Indexed by code + 1, from -1 to 33.
constexpr std::array<const char*, 35> texts = {
    "Uninitialized error variable.",
    "The operation completed successfully.",
    "A system error occurred.",
    "An internal error occurred.",
    "Insufficient memory is available to complete the operation.",
    "The remote host protocol mismatches the client API protocol.",
    "The remote host cannot be resolved.",
    "The option is invalid.",
    "The provided alias length is too long.",
    "An entry matching the provided alias cannot be found.",
    "An entry matching the provided alias already exists.",
    "The operation timed out.",
    "The provided buffer is too small.",
    "The requested command is invalid.",
    unknown_text,
    "Connection refused.",
    "Connection reset by peer.",
    "Unexpected reply from the remote host.",
    "The requested operation is not yet available.",
    "The cluster is unstable. Please try again later.",
    "A protocol error occurred.",
    "The cluster topology has changed. Please try again.",
    "A request to the wrong peer has been made. Please try again.",
    "The remote host and Client API versions mismatch.",
    "A temporary error occurred. Please try again.",
    "The argument is invalid.",
    "Invalid memory access: out of bounds.",
    "The operation has been aborted as it conflicts with another ongoing operation.",
    "The handle is not connected.",
    "The handle is invalid.",
    "The alias name or prefix is reserved.",
    "The content does not match.",
    "The iterator is invalid",
    "The supplied prefix is too short",
    "This operation has been skipped because of an error that occured in another operation.",
};

}  // namespace

// Code -1 reads entry 0, 0 reads entry 1 and 33 reads entry 34, the last. The range check comes
// before the addition, so even the largest int cannot overflow.
const char* error_text(int code) noexcept {
    if (code < -1 || code > 33) return unknown_text;
    return texts[static_cast<std::size_t>(code + 1)];
}

}  // namespace kel::api
