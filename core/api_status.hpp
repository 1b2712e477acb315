// The client status of a failure: what the client library, the shell and the
// HTTP bridge report for an error code of any layer.
#pragma once

#include "core/status_text.hpp"

#include <boost/system/error_code.hpp>

namespace kel {

// Maps any error code to the client status code (0 success, 1..33). Codes of
// our own categories map by their table; platform codes are matched by
// meaning, and a platform code also becomes the calling thread's errno.
int error_to_api_status(int value, const boost::system::error_category* category) noexcept;
int error_to_api_status(const boost::system::error_code& ec) noexcept;

}  // namespace kel
