// The history of one node's status: the snapshots that every node stores
// under "kel.statistics.<node id>.<YYYY-MM-DDThh:mm:ssZ>", found by one
// prefix query, cut to the period, thinned to at most max_history_points,
// read in one batch. The cluster history (cluster_views.hpp) reuses the
// search, the thinning and the reading.
#pragma once

#include "api/kel_api.h"
#include "frontend/daemon_handle.hpp"
#include "httpd/www/request.hpp"
#include "network/protocol/node_status.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::www {

// Snapshots read at most per node and request.
constexpr std::size_t max_history_points = 300;

// Time-out of the handles of the history and cluster views.
constexpr std::chrono::seconds history_timeout(5);

// The UTC time text of a request's time point, to the second, in the form
// of the statistics aliases ("YYYY-MM-DDThh:mm:ssZ"), for every year from 0
// to 9999; empty outside them.
std::string utc_text(time_point t);

// "kel.statistics." + `node_id` + "." + the leading characters that the
// `start` and `end` time texts share, compared from the first character
// (a period across a decade shares only "1" or "20").
std::string statistics_prefix(const std::string& node_id, const std::string& start, const std::string& end);

// From `aliases` in ascending order: the run from the first alias whose time
// text (its last 20 characters) is at or after `start` to the last one at or
// before `end`, every step-th of them kept when more than max_history_points
// remain (step = count / max_history_points + 1, from the first).
std::vector<std::string> cut_and_thin(std::vector<std::string> aliases, const std::string& start,
                                      const std::string& end);

// The aliases under `prefix`, cut and thinned; `status` is the prefix
// query's (empty list on failure; none under the prefix is no failure).
std::vector<std::string> statistics_aliases(const daemon_handle& handle, const std::string& prefix,
                                            const std::string& start, const std::string& end, kel_error_t& status);

// The snapshots of `aliases` in their order, read in one batch; those that
// cannot be read or decoded are left out.
std::vector<node_status> read_statistics(const daemon_handle& handle, const std::vector<std::string>& aliases);

// Logs "could not get the node (%s) arc: %s" for `node` and `status`.
void log_arc_failure(const endpoint& node, kel_error_t status);

// The history document of `daemon` over [start; end] into `out`; on failure
// the library's status, `out` unchanged. Logs "could not get the node (%s)
// arc: %s" when the node's identifier cannot be had (status 24 then).
kel_error_t past_statuses_document(time_point start, time_point end, const endpoint& daemon, std::string& out);

// The history document of the period with no results.
std::string empty_past_statuses_document(time_point start, time_point end);

}  // namespace kel::www
