// Hands a request record to the one handler of its kind.
#pragma once

#include "httpd/www/answer.hpp"
#include "httpd/www/request.hpp"

namespace kel::www {

// The handler's answer. `bridge_node` is the bridge's configured node, the
// one the node handlers may talk to with the nodes of its ring. An unknown
// target answers 400; the kinds whose handlers this bridge does not serve
// yet (static files, cluster views, history, entries, name resolution)
// answer 501.
answer dispatch(const request& r, const endpoint& bridge_node);

}  // namespace kel::www
