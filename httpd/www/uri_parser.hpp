// Classifies a decoded request target into its request record.
//
// Routes (literals case-sensitive, parameters in this order only; "rest" is
// any 7-bit text, ignored):
//   /view, /view/, /view/<path>                        serve_file
//   /global_status | ?daemon=<ip>:<port>&callback=<cb>rest   status
//   /cluster_status, /config, /topology, /cluster_topology   the same forms
//   /history?daemon=..&start=<date>&end=<date>&callback=<cb>rest   past_statuses
//   /cluster_history?... as /history                  cluster_past_statuses
//   /get?alias=<alias>[&callback=<cb>]                 get (the default node)
//   /resolve?address=<ip>&callback=<cb>rest            resolve
// A date is YYYYMMDDhhmm in local standard time. Once a route's literal
// matched, a missing or malformed element is a logged parse error; text left
// after a route is one as well.
#pragma once

#include "httpd/www/request.hpp"

#include <cstdint>
#include <string>

namespace kel::www {

// The record of the route that accepts the whole of `target`, or unknown.
// Never throws: failures are logged at level error and give unknown.
request parse_uri(const endpoint& default_node, const boost::filesystem::path& doc_root, const std::string& target);

namespace detail {

struct date_struct {
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::int32_t day = 0;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
};

// Local standard time to a point of the system clock; out-of-range fields
// are normalised, a time that cannot be represented gives -1 s.
time_point to_time_point(const date_struct& date);

// Throws boost::system::system_error when `host` is no IP address literal.
endpoint make_endpoint(const std::string& host, std::uint16_t port);

}  // namespace detail
}  // namespace kel::www
