// Rendering a value as JSON text.
//
// Layout: an object starts on a line of its own with "{" and ends with "}"
// on a line of its own, its members indented by four spaces per level in key
// order; an array is written "[ a, b ]" with a line break after every fifth
// element. Strings are escaped per RFC 8259, and "<", ">", U+2028 and U+2029
// are escaped as well so that the text can be embedded in a script (JSONP).
// Text that is not well-formed UTF-8 never reaches the output: each maximal
// ill-formed subpart becomes U+FFFD, or the whole document is refused.
// Doubles keep three fraction digits, switching to scientific notation below
// 0.001 and from 100000 on; NaN and infinity are written "nan" and "inf".
#pragma once

#include "config/json/value.hpp"

#include <boost/system/error_code.hpp>

#include <string>

namespace kel::www::json {

// What generate() does with a string or key that is not well-formed UTF-8.
enum class invalid_utf8 {
    replace,  // documents: each ill-formed subpart becomes U+FFFD
    refuse,   // files read back as they were written: no byte may change
};

// Returns the text of `document`. Objects and arrays nested deeper than
// max_nesting_depth set `error` to invalid_argument, refused ill-formed text
// to illegal_byte_sequence; either gives an empty text.
std::string generate(const value& document, boost::system::error_code& error,
                     invalid_utf8 policy = invalid_utf8::replace);

// The text of one double as generate() writes it.
std::string format_double(double number);

}  // namespace kel::www::json
