/*
 * Decides which writes travel down the chain of nodes, builds the copy that travels, and sorts the
 * answer that comes back for it. can_replicate adds the shape of the ring to the test of
 * is_replicable, and make_replica_request then turns an accepted carrier into the successor's
 * version. changed_nothing looks at this node's own reply, replica_failure at the successor's. No
 * state is kept here: the generation, flags and sender inside the carrier tell the next node where
 * the chain stands.
 */
#include "chord/replication.hpp"

#include "chord/ring_exchange.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"

#include <algorithm>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;

namespace {

// What make_replica_request adds to every copy.
constexpr std::uint64_t copy_flags =
    carrier_flags::skip_interval_check | carrier_flags::replica | carrier_flags::reserved_alias;

// The cases are positions in the node_message variant, and nothing ties them to the type names
// beside them: a type inserted or moved in that variant shifts them without a compile error, and
// other requests would then be copied.
bool is_replicated_request(const network::node_message& request) {
    switch (request.index()) {
        case 9:   // node_request_get_remove
        case 12:  // node_request_put
        case 13:  // node_request_update
        case 14:  // node_request_move
        case 15:  // node_request_get_update
        case 16:  // node_request_compare_and_swap
        case 17:  // node_request_remove
        case 18:  // node_request_remove_if
        case 19:  // node_request_expires_at
        case 24:  // chord_request_replicate
            return true;
        default: return false;
    }
}

}  // namespace

bool is_replicable(const config::configuration& configuration, const chord_carrier_request& carrier) {
    if (carrier.flags & carrier_flags::never_replicate) return false;
    if (!is_replicated_request(carrier.request)) return false;
    // With factor 3, generations 1 and 2 go on and 3 stops; with factor 1 not even the owner's
    // run, generation 1, makes a copy.
    return carrier.generation < configuration.global.depot.replication_factor;
}

bool can_replicate(const config::configuration& configuration, const arc& own, const chord_carrier_request& carrier) {
    if (!is_replicable(configuration, carrier)) return false;
    if (own.successor.id == own.self.id) {
        log::log(log_level::detailed, boost::format("replication aborted as the node is alone"));
        return false;
    }
    // The next copy would reach the node that first served the request.
    if (carrier.generation > 1 && carrier.sender.id == own.successor.id) {
        // Example: the successor is 300 and the carrier has generation 2 and sender 300, so copy 3
        // would land where the chain began.
        log::log(log_level::warning, boost::format("replication of generation %u aborted as the ring is too small") %
                                         (carrier.generation + 1));
        return false;
    }
    return true;
}

bool changed_nothing(const chord_carrier_request& carrier, const chord_carrier_reply& reply) {
    if (std::holds_alternative<network::node_reply_error>(reply.reply)) return true;
    const auto* swap = std::get_if<network::node_request_compare_and_swap>(&carrier.request);
    const auto* previous = std::get_if<network::node_reply_content>(&reply.reply);
    if (swap == nullptr || previous == nullptr) return false;
    const bool comparand_compressed = (carrier.flags & carrier_flags::compressed_comparand) != 0;
    const bool previous_compressed = (reply.value & carrier_reply_flags::compressed_content) != 0;
    // Equal bytes under different compression marks are different contents, so a mismatch of the
    // marks settles it before the bytes are compared.
    return comparand_compressed != previous_compressed || !(previous->content == swap->comparand);
}

bool is_write_copy(const chord_carrier_request& carrier, const node_info& self) {
    return carrier.generation > 1 && (carrier.flags & copy_flags) == copy_flags && carrier.sender.has_endpoint() &&
           carrier.sender.id != self.id && is_replicated_request(carrier.request) &&
           !std::holds_alternative<chord_request_replicate>(carrier.request);
}

bool is_put_copy(const chord_carrier_request& carrier) {
    return carrier.generation > 1 && (carrier.flags & carrier_flags::replica) != 0 &&
           std::holds_alternative<network::node_request_put>(carrier.request);
}

chord_carrier_request as_update_copy(const chord_carrier_request& put_copy) {
    chord_carrier_request copy = put_copy;
    // std::get throws on any other request, so is_put_copy has to hold first. Generation, flags,
    // sender and target stay those of the put's copy.
    const auto& put = std::get<network::node_request_put>(put_copy.request);
    copy.request = network::node_request_update{put.alias, put.content, put.expiry};
    return copy;
}

chord_carrier_request make_replica_request(const arc& own, const chord_carrier_request& source) {
    chord_carrier_request replica = source;
    replica.flags |= copy_flags;
    replica.generation = source.generation + 1;
    // An empty sender id marks a client's request. Later copies keep the sender they came with,
    // because can_replicate compares it with the successor to find the end of the chain.
    if (source.generation == 1 && source.sender.id == id{}) replica.sender = own.self;
    return replica;
}

std::vector<chord_carrier_request> make_replica_batch(const config::configuration& configuration, const arc& own,
                                                      const std::vector<chord_carrier_request>& carriers) {
    std::vector<chord_carrier_request> replicas;
    for (const auto& carrier : carriers) {
        if (can_replicate(configuration, own, carrier)) replicas.push_back(make_replica_request(own, carrier));
    }
    return replicas;
}

std::chrono::milliseconds replica_wait(const config::configuration& configuration) {
    using std::chrono::milliseconds;
    const auto half = std::chrono::duration_cast<milliseconds>(configuration.local.network.client_timeout / 2);
    // A time-out of 3 s gives 1.5 s, which stands; 1 s gives 500 ms, which is raised to a second.
    return std::clamp(half, milliseconds(std::chrono::seconds(1)), ring_question_time_limit);
}

error_code replica_failure(const network::reply_result& outcome) {
    if (outcome.error) return outcome.error;
    if (const error_code* refusal = get_error_reply(&outcome.reply)) return *refusal;
    // A batch reply counts as success without a look at the replies packed in it.
    if (std::holds_alternative<chord_carrier_batch_reply>(outcome.reply)) return {};
    if (const auto* reply = std::get_if<chord_carrier_reply>(&outcome.reply)) {
        if (const auto* failed = std::get_if<network::node_reply_error>(&reply->reply)) return failed->error;
        return {};
    }
    return make_error_code(chord_error::unexpected_reply);
}

}  // namespace kel::chord
