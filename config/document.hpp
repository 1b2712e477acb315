// The configuration as a JSON document.
//
// The root object holds "local" and "global"; each record is an object under
// its section name, each member a key named after it. Reading visits the
// members in declaration order and stops at the first error; keys that are
// absent keep the values the configuration already held, and keys that no
// record declares are ignored. Writing writes every member.
#pragma once

#include "config/configuration.hpp"
#include "config/json/value.hpp"

#include <boost/system/error_code.hpp>

#include <string>

namespace kel::config {

www::json::value to_json(const configuration& source);

// Reads `document` over `target`. A root or section that is not an object, or
// a member of the wrong kind, gives invalid_argument; identifier and endpoint
// texts give their parser's error; a path, identifier or endpoint text that
// holds a zero byte gives invalid_argument. On error the members read before
// the failing one keep their new values, and `failed_member`, when given,
// receives the failing member's keys from the root ("local.network.listen_on").
boost::system::error_code from_json(const www::json::value& document, configuration& target,
                                    std::string* failed_member = nullptr);

}  // namespace kel::config
