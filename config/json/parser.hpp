// Reading JSON text into a value.
//
// The accepted dialect is RFC 8259 with these differences:
//  - whitespace is also 0x0B, 0x0C and the no-break space 0xA0;
//  - there is no null;
//  - integers may carry a "+" sign and leading zeros ("007" is 7); an
//    integer outside the signed 64-bit range is read as a double, as are
//    numbers with a fraction or an exponent, a leading "." (".5"), and the
//    words nan, inf and infinity in any case;
//  - bytes inside strings are taken as they are, control bytes included;
//    escapes are those of RFC 8259, \u0000 included;
//  - a key that occurs twice in one object keeps its first value.
// Objects and arrays nest at most max_nesting_depth deep.
#pragma once

#include "config/json/value.hpp"

#include <boost/system/error_code.hpp>

#include <string_view>

namespace kel::www::json {

// Parses the whole of `text` as one value with optional whitespace around it.
// On success stores it in `target`; on any failure returns invalid_argument
// (generic category) and leaves `target` unchanged.
boost::system::error_code parse(std::string_view text, value& target);

}  // namespace kel::www::json
