// The handlers of the history and cluster routes: check the request, call
// the document builder, log a failure and answer.
#pragma once

#include "httpd/www/answer.hpp"
#include "httpd/www/request.hpp"

namespace kel::www {

// Each answers 403 for a `daemon` that is neither `bridge_node` nor on its
// ring, and 503 while that cannot be told (node_access.hpp), without
// building anything.
//
// 200 with the document, 503 when the builder fails (logged once).
answer& execute(const cluster_status& record, answer& a, const endpoint& bridge_node);
answer& execute(const cluster_topology& record, answer& a, const endpoint& bridge_node);
// The same; 400 first for a period whose end precedes its start or with a
// date outside the years 0 to 9999 (which has no time text).
answer& execute(const cluster_past_statuses& record, answer& a, const endpoint& bridge_node);
// 400 as above; a builder failure is logged and answered with the empty
// history of the period (200).
answer& execute(const past_statuses& record, answer& a, const endpoint& bridge_node);

}  // namespace kel::www
