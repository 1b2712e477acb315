// Hands a request record to the one handler of its kind.
#pragma once

#include "httpd/www/answer.hpp"
#include "httpd/www/request.hpp"

#include <boost/filesystem/path.hpp>

namespace kel::www {

// The handler's answer. `bridge_node` is the bridge's configured node, the
// one the node handlers may talk to with the nodes of its ring; `doc_root`
// the folder whose files "/view" serves. An unknown target answers 400.
answer dispatch(const request& r, const endpoint& bridge_node, const boost::filesystem::path& doc_root);

}  // namespace kel::www
