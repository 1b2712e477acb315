// For tests: the error a decoder reports for input that ends too early.
#pragma once

#include "core/errors.hpp"

#include <boost/system/error_code.hpp>

namespace kel::testing {

inline const boost::system::error_code truncated_error = make_error_code(serialization_error::unexpected_end);

}  // namespace kel::testing
