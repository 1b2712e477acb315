#include "chord/arrival_check.hpp"

namespace kel::chord {

namespace {

// The statements about one entry that answer "not found" without it.
bool is_about_one_entry(const network::node_message& request) {
    return std::holds_alternative<network::node_request_get>(request) ||
           std::holds_alternative<network::node_request_get_with_metadata>(request) ||
           std::holds_alternative<network::node_request_get_remove>(request) ||
           std::holds_alternative<network::node_request_get_metadata>(request) ||
           std::holds_alternative<network::node_request_get_update>(request) ||
           std::holds_alternative<network::node_request_compare_and_swap>(request) ||
           std::holds_alternative<network::node_request_remove>(request) ||
           std::holds_alternative<network::node_request_remove_if>(request) ||
           std::holds_alternative<network::node_request_expires_at>(request);
}

}  // namespace

bool awaits_arrival(const node& ring, const chord_carrier_request& carrier) {
    if (!ring.arriving()) return false;
    if ((carrier.flags & carrier_flags::skip_interval_check) != 0) return false;
    return is_about_one_entry(carrier.request) && ring.may_lack(carrier.target);
}

}  // namespace kel::chord
