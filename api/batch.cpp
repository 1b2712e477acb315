#include "api/batch.hpp"

#include "api/entry_operations.hpp"
#include "api/expiry_time.hpp"
#include "api/ring_walks.hpp"
#include "network/protocol/batch.hpp"
#include "core/api_status.hpp"
#include "core/alias.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "network/handle/api_handle.hpp"
#include "network/handle/compressed_content.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <numeric>
#include <vector>

namespace kel::api {

namespace {

using network::node_message;

// What each operation type requires of a record's fields: a content, a
// comparand (else both pointer and size must be empty), any expiry (else it
// must not be positive), and whether it answers a content.
struct operation_rules {
    bool content;
    bool comparand;
    bool any_expiry;
    bool answers_content;
};
constexpr std::array<operation_rules, 8> rules = {{
    {false, false, false, true},   // kel_op_get
    {true, false, true, false},    // kel_op_put
    {true, false, true, false},    // kel_op_update
    {false, false, false, false},  // kel_op_remove
    {true, true, true, true},      // kel_op_cas
    {true, false, true, true},     // kel_op_get_update
    {false, false, false, true},   // kel_op_get_remove
    {false, true, false, false},   // kel_op_remove_if
}};

bool follows_rule(const void* data, std::size_t size, bool required) {
    return required ? data != nullptr && is_sendable_content_size(size) : data == nullptr && size == 0;
}

node_message make_request(const kel_operation_t& operation, std::uint64_t expiry, slice alias, slice content,
                          slice comparand) {
    switch (operation.type) {
        case kel_op_get:
            return network::node_request_get{};
        case kel_op_put:
            return network::node_request_put{alias, content, expiry};
        case kel_op_update:
            return network::node_request_update{alias, content, expiry};
        case kel_op_remove:
            return network::node_request_remove{};
        case kel_op_cas:
            return network::node_request_compare_and_swap{content, comparand, expiry};
        case kel_op_get_update:
            return network::node_request_get_update{content, expiry};
        case kel_op_get_remove:
            return network::node_request_get_remove{};
        default:
            return network::node_request_remove_if{comparand};
    }
}

// The carrier of operation `index`, its contents compressed into `bodies`
// (which outlive the exchanges). False for an invalid operation.
bool prepare(const kel_operation_t& operation, std::size_t index, std::deque<compressed_content>& bodies,
             chord::chord_carrier_request& carrier) {
    if (operation.type < 0 || operation.type >= static_cast<std::int32_t>(rules.size())) return false;
    const operation_rules& rule = rules[static_cast<std::size_t>(operation.type)];
    std::uint32_t alias_size = 0;
    id target;
    bool reserved = false;
    if (hash_alias(operation.alias, alias_size, target, reserved) != status_ok) return false;
    if (reserved && operation.type != kel_op_get) return false;
    if (!follows_rule(operation.content, operation.content_size, rule.content) ||
        !follows_rule(operation.comparand, operation.comparand_size, rule.comparand) ||
        (!rule.any_expiry && operation.expiry_time > 0)) {
        return false;
    }
    std::uint64_t expiry = 0;
    if (!to_microseconds(operation.expiry_time, expiry)) return false;

    std::uint64_t flags = 0;
    slice content, comparand;
    if (rule.content) {
        const compressed_content& body = bodies.emplace_back(operation.content, operation.content_size);
        content = body.to_send();
        if (body.compressed()) flags |= chord::carrier_flags::compressed_content;
    }
    if (rule.comparand) {
        const compressed_content& body = bodies.emplace_back(operation.comparand, operation.comparand_size);
        comparand = body.to_send();
        if (body.compressed()) flags |= chord::carrier_flags::compressed_comparand;
    }
    carrier = chord::chord_carrier_request(node_info{}, target, flags,
                                           make_request(operation, expiry, slice(operation.alias, alias_size), content,
                                                        comparand),
                                           1, 0, api_handle::request_value(index));
    return true;
}

// The status of one operation from its carried reply; reads hand their
// content out through the record's result.
int answer(api_handle& handle, kel_operation_t& operation, const shared_buffer& frame,
           const chord::chord_carrier_reply& reply) {
    if (!rules[static_cast<std::size_t>(operation.type)].answers_content) {
        return api_handle::status_only_reply(frame, reply.reply, reply.value);
    }
    received_content received;
    if (const int status = content_reply(received)(frame, reply.reply, reply.value)) return status;
    return hand_out(handle, received, &operation.result, &operation.result_size);
}

// One batch exchange with `node` for the operations of `group` (indices in
// array order). A failure gives the group's operations its status and is
// returned, which ends the walk; with `may_resend`, a failure that leaves the
// whole group unrun (the node refused it as not its own, or the connection
// was never made) only answers `resend`, and the group stays skipped.
class node_group_run {
public:
    static constexpr int resend = -1;

    node_group_run(api_handle& handle, kel_operation_t* operations,
                   const std::vector<chord::chord_carrier_request>& carriers)
        : handle_(handle), operations_(operations), carriers_(carriers) {}

    int run(const node_info& node, const std::vector<std::size_t>& group, bool may_resend) {
        std::vector<chord::chord_carrier_request> sent;
        sent.reserve(group.size());
        for (const std::size_t index : group) sent.push_back(carriers_[index]);
        shared_buffer body = make_buffer();
        if (body == nullptr) throw std::bad_alloc();
        if (const auto error = chord::marshal_batch(sent, *body)) return fail(group, error_to_api_status(error));

        const auto outcome = handle_.exchange(
            node, chord::chord_message(chord::chord_carrier_batch_request{slice(body->data(), body->size())}));
        if (outcome.error) {
            if (!may_resend || !api_handle::request_never_left(outcome.error)) {
                return fail(group, error_to_api_status(outcome.error));
            }
            handle_.forget_node(node.id);
            return resend;
        }
        if (may_resend && is_wrong_peer(outcome.reply)) return resend;
        if (const int refusal = whole_batch_refusal(outcome.reply)) return fail(group, refusal);
        const auto* batch = std::get_if<chord::chord_carrier_batch_reply>(&outcome.reply);
        if (batch == nullptr) return fail(group, status_protocol_error);

        std::vector<chord::chord_carrier_reply> replies;
        if (const auto error = chord::unmarshal_batch(batch->batch, replies)) {
            return fail(group, error_to_api_status(error));
        }
        if (replies.size() != group.size()) return fail(group, status_protocol_error);
        // An operation answered twice leaves another of the group unanswered
        // though the node ran it; left at 33 it would look unrun, and a resend
        // would run it again.
        std::vector<bool> answered(group.size(), false);
        for (const auto& reply : replies) {
            const std::uint64_t index = api_handle::request_number(reply.value);
            // Only the operations sent to this node may be answered by it.
            const auto sent_at = std::lower_bound(group.begin(), group.end(), index);
            if (sent_at == group.end() || *sent_at != index) return fail(group, status_invalid_argument);
            auto seen = answered[static_cast<std::size_t>(sent_at - group.begin())];
            if (seen) return fail(group, status_protocol_error);
            seen = true;
            kel_operation_t& operation = operations_[index];
            operation.error = answer(handle_, operation, outcome.frame, reply);
        }
        return status_ok;
    }

private:
    // A node checks every identifier of a batch before it runs any.
    static bool is_wrong_peer(const chord::chord_message& reply) {
        const auto* error = chord::get_error_reply(&reply);
        return error != nullptr && *error == chord_error::wrong_peer;
    }

    // A node refuses a batch as a whole with an error, bare or in a single
    // carrier reply; 0 for any other reply.
    static int whole_batch_refusal(const chord::chord_message& reply) {
        if (const auto* error = chord::get_error_reply(&reply)) return error_to_api_status(*error);
        const auto* carrier = std::get_if<chord::chord_carrier_reply>(&reply);
        if (carrier == nullptr) return status_ok;
        if (const auto* error = std::get_if<network::node_reply_error>(&carrier->reply)) {
            return error_to_api_status(error->error);
        }
        return status_protocol_error;
    }

    int fail(const std::vector<std::size_t>& group, int status) {
        for (const std::size_t index : group) operations_[index].error = status;
        return status;
    }

    api_handle& handle_;
    kel_operation_t* operations_;
    const std::vector<chord::chord_carrier_request>& carriers_;
};

using node_groups = std::map<id, std::vector<std::size_t>>;  // by owner node, each in array order

// Groups the operations of `pending` by their owner in `ring`; false when the
// ring does not close or an identifier has no owner in it.
bool group_by_owner(const network::arc_cache& ring, const std::vector<chord::chord_carrier_request>& carriers,
                    const std::vector<std::size_t>& pending, node_groups& groups) {
    if (!ring.forms_closed_ring()) return false;
    for (const std::size_t index : pending) {
        const auto owner = ring.find(carriers[index].target);
        if (owner == ring.end()) return false;
        groups[owner->self.id].push_back(index);
    }
    return true;
}

// Sends each group to its node, in ring order from the ring's first node.
int send_groups(node_group_run& group_run, const network::arc_cache& ring, const node_groups& groups,
                bool may_resend) {
    return walk_ring(ring, [&](const chord::arc& node, std::uint64_t) {
        const auto group = groups.find(node.self.id);
        return group == groups.end() ? static_cast<int>(status_ok)
                                     : group_run.run(node.self, group->second, may_resend);
    });
}

std::size_t fail_all(kel_operation_t* operations, std::size_t count, int status) {
    for (std::size_t i = 0; i < count; ++i) operations[i].error = status;
    return 0;
}

void mark(kel_operation_t* operations, const std::vector<std::size_t>& indices, int status) {
    for (const std::size_t index : indices) operations[index].error = status;
}

std::size_t count_succeeded(const kel_operation_t* operations, std::size_t count) {
    return static_cast<std::size_t>(
        std::count_if(operations, operations + count, [](const kel_operation_t& o) { return o.error == status_ok; }));
}

}  // namespace

// The handle's arcs are trusted when they already close into a ring: walking
// the ring before every batch would cost a round trip per node. A node checks
// a batch before running any of it, so when the cached ring sent a group to
// the wrong node, or to one that cannot be reached, nothing of that group or
// of the groups after it has run: the ring is then refreshed and those
// operations are sent again, once.
std::size_t run_batch(api_handle* handle, kel_operation_t* operations, std::size_t count) {
    if (!api_handle::is_valid(handle)) return fail_all(operations, count, status_invalid_handle);
    if (!handle->is_connected()) return fail_all(operations, count, status_not_connected);

    std::deque<compressed_content> bodies;
    std::vector<chord::chord_carrier_request> carriers(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!prepare(operations[i], i, bodies, carriers[i])) return fail_all(operations, count, status_invalid_argument);
    }

    std::vector<std::size_t> pending(count);
    std::iota(pending.begin(), pending.end(), 0);
    node_group_run group_run(*handle, operations, carriers);
    auto [ring, epoch] = handle->copy_arcs();
    node_groups groups;
    if (group_by_owner(ring, carriers, pending, groups)) {
        fail_all(operations, count, status_skipped);
        if (send_groups(group_run, ring, groups, true) != node_group_run::resend) {
            return count_succeeded(operations, count);
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](std::size_t i) { return operations[i].error != status_skipped; }),
                      pending.end());
    }

    if (const int status = handle->refresh_ring(ring)) {
        mark(operations, pending, status);
        return count_succeeded(operations, count);
    }
    handle->replace_arcs(ring, epoch);
    groups.clear();
    if (!group_by_owner(ring, carriers, pending, groups)) {
        mark(operations, pending, status_ring_unstable);
        return count_succeeded(operations, count);
    }
    mark(operations, pending, status_skipped);
    send_groups(group_run, ring, groups, false);
    return count_succeeded(operations, count);
}

void release_operation_results(api_handle* handle, kel_operation_t* operations, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (handle != nullptr && operations[i].result != nullptr) handle->buffers().release(operations[i].result);
        operations[i].result = nullptr;
        operations[i].result_size = 0;
    }
}

}  // namespace kel::api
