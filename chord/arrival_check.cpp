#include "chord/arrival_check.hpp"

namespace kel::chord {

namespace {

bool is_read(const network::node_message& request) {
    return std::holds_alternative<network::node_request_get>(request) ||
           std::holds_alternative<network::node_request_get_with_metadata>(request) ||
           std::holds_alternative<network::node_request_get_metadata>(request);
}

// The statements about one entry that answer "not found" without it.
bool is_about_one_entry(const network::node_message& request) {
    return is_read(request) || std::holds_alternative<network::node_request_get_remove>(request) ||
           std::holds_alternative<network::node_request_get_update>(request) ||
           std::holds_alternative<network::node_request_compare_and_swap>(request) ||
           std::holds_alternative<network::node_request_remove>(request) ||
           std::holds_alternative<network::node_request_remove_if>(request) ||
           std::holds_alternative<network::node_request_expires_at>(request);
}

// The statements that change one entry.
bool is_write(const network::node_message& request) {
    return (is_about_one_entry(request) && !is_read(request)) ||
           std::holds_alternative<network::node_request_put>(request) ||
           std::holds_alternative<network::node_request_update>(request);
}

// The writes that, finding nothing, must not take the place of an entry
// still on its way: a put should have been refused as already there, and an
// update with an expiry would count as replacing nothing, leaving no removal
// record once it expired, so that the entry on its way came back. An update
// without one writes a version newer than any on its way.
bool must_not_replace_an_arriving_entry(const network::node_message& request) {
    if (std::holds_alternative<network::node_request_put>(request)) return true;
    const auto* update = std::get_if<network::node_request_update>(&request);
    return update && update->expiry != 0;
}

// The writes whose outcome or answer depends on the content they find.
bool depends_on_content(const network::node_message& request) {
    return std::holds_alternative<network::node_request_compare_and_swap>(request) ||
           std::holds_alternative<network::node_request_remove_if>(request) ||
           std::holds_alternative<network::node_request_get_remove>(request) ||
           std::holds_alternative<network::node_request_get_update>(request);
}

// The client library reads a replica's copy with a plain get and the
// interval check skipped; the peers ask for metadata or whole records.
bool is_replica_read(const chord_carrier_request& carrier) {
    return (carrier.flags & carrier_flags::replica) == 0 &&
           std::holds_alternative<network::node_request_get>(carrier.request);
}

// A listing that names its sender settles a part that no holder holds
// current; the peers' other listings leave the sender unset.
bool settles(const chord_carrier_request& carrier) { return carrier.sender.has_endpoint(); }

}  // namespace

arrival_wait arrival_wait_for(node& ring, const chord_carrier_request& carrier, bool may_wait_on_peers) {
    ring.check_pause();
    const bool unchecked = (carrier.flags & carrier_flags::skip_interval_check) != 0;
    if (ring.outside_ring() && (!unchecked || is_replica_read(carrier))) return arrival_wait::always;
    if (unchecked) {
        if (const auto* listing = std::get_if<network::node_request_get_range>(&carrier.request)) {
            return ring.refuses_listing(listing->range, settles(carrier)) ? arrival_wait::always : arrival_wait::none;
        }
        if (is_replica_read(carrier) && !ring.holds_copy(carrier.target)) return arrival_wait::always;
    }
    if (!ring.arriving()) return arrival_wait::none;
    if (unchecked && !is_replica_read(carrier)) return arrival_wait::none;
    // Brought from the successor, or missing there, x reads as the
    // arrival's pull would leave it.
    if (is_read(carrier.request) && ring.awaits(carrier.target)) {
        if (!ring.may_bring(carrier.target)) return arrival_wait::always;
        if (!may_wait_on_peers) return arrival_wait::after_question;
        return ring.bring(carrier.target) ? arrival_wait::none : arrival_wait::always;
    }
    if (is_write(carrier.request) && ring.refuses_write(carrier.target)) return arrival_wait::always;
    // Run on a copy that may be older than the ring's, it could succeed or
    // fail, or answer a content, where the entry as acknowledged says
    // otherwise.
    if (depends_on_content(carrier.request) && ring.awaits(carrier.target)) return arrival_wait::always;
    if (must_not_replace_an_arriving_entry(carrier.request)) {
        switch (ring.put_wait_for(carrier.target)) {
            case node::put_wait::none: break;
            case node::put_wait::refuse: return arrival_wait::always;
            case node::put_wait::ask_successor:
                if (!may_wait_on_peers) return arrival_wait::after_question;
                if (!ring.successor_lacks(carrier.target)) return arrival_wait::always;
                break;
        }
    }
    if (is_about_one_entry(carrier.request) && ring.may_lack(carrier.target)) return arrival_wait::if_not_found;
    return arrival_wait::none;
}

}  // namespace kel::chord
