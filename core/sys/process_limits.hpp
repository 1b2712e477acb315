// Resource limits that a server raises when it starts.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace kel {
namespace sys {

// Lets the main thread's stack grow to at least bytes (as far as the hard
// limit allows); never lowers the limit.
boost::system::error_code set_stack_size(std::uint64_t bytes) noexcept;

// Raises the number of open descriptors the process may hold to the hard
// limit, for a server with many sessions.
boost::system::error_code raise_descriptor_limit() noexcept;

}  // namespace sys
}  // namespace kel
