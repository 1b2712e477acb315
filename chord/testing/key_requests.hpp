// For tests of the request stages: the entry their requests address, and a
// put or an update of it.
#pragma once

#include "core/slice.hpp"
#include "network/protocol/messages.hpp"

#include <string>

namespace kel::testing {

inline const std::string request_alias = "key";
inline const std::string request_content = "some content";

inline network::node_message put_request(const std::string& text) {
    return network::node_request_put{slice(request_alias.data(), request_alias.size() + 1), slice(text), 0};
}

inline network::node_message update_request(const std::string& text) {
    return network::node_request_update{slice(request_alias.data(), request_alias.size() + 1), slice(text), 0};
}

}  // namespace kel::testing
