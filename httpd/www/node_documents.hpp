// The node documents: status, configuration and topology of one node, as
// the client library hands them out, passed on as JSON or JSONP.
#pragma once

#include "api/kel_api.h"
#include "frontend/daemon_handle.hpp"
#include "httpd/www/answer.hpp"
#include "httpd/www/request.hpp"

namespace kel::www {

using fetch_operation = daemon_handle::node_document_function;

// Time-out of the per-request client handle.
constexpr std::chrono::seconds node_document_timeout(60);

// Asks `daemon` for one document through a handle of its own, closed before
// the answer is built: 200 with the document (its trailing zero dropped),
// 403 for a node that is neither `bridge_node` nor on its ring, 503 when the
// node cannot be reached or refuses, or while whether it is on the ring
// cannot be told, 500 for an empty buffer. `name` ("status",
// "config", "topology") appears in the failure line.
answer& fetch_node_document(answer& a, const endpoint& bridge_node, const endpoint& daemon,
                            const std::string& callback, fetch_operation fetch, const char* name);

answer& execute(const status& record, answer& a, const endpoint& bridge_node);
answer& execute(const config& record, answer& a, const endpoint& bridge_node);
answer& execute(const topology& record, answer& a, const endpoint& bridge_node);

}  // namespace kel::www
