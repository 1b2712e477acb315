#include "api/entry_operations.hpp"

#include "api/replica_choice.hpp"
#include "core/alias.hpp"
#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "network/handle/api_handle.hpp"
#include "network/handle/compressed_content.hpp"
#include "network/protocol/records.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kel::api {

namespace {

using network::node_message;

// The identifier of an entry that is read: reserved aliases allowed.
int read_target(const char* alias, id& target) {
    std::uint32_t alias_size = 0;
    bool reserved = false;
    return hash_alias(alias, alias_size, target, reserved);
}

// The identifier of an entry that is written or removed.
int write_target(const char* alias, id& target, std::uint32_t& alias_size) {
    return alias_to_id(alias, alias_size, target);
}

int write_target(const char* alias, id& target) {
    std::uint32_t alias_size = 0;
    return write_target(alias, target, alias_size);
}

std::uint64_t content_flags(const compressed_content& content, const compressed_content* comparand = nullptr) {
    std::uint64_t flags = 0;
    if (content.compressed()) flags |= chord::carrier_flags::compressed_content;
    if (comparand != nullptr && comparand->compressed()) flags |= chord::carrier_flags::compressed_comparand;
    return flags;
}

// How long a read waits for the copy it chose before it asks the owner. A
// copy holder that has stopped (a frozen process) accepts the connection
// and never answers; the owner must be left the rest of the time-out.
constexpr std::chrono::milliseconds copy_patience{1000};

// The end of the copy's share of an operation that ends at `until`: half of
// the time left, at most copy_patience.
api_handle::deadline copy_deadline(api_handle::deadline until) {
    const auto now = std::chrono::steady_clock::now();
    if (until <= now) return until;
    return now + std::min<std::chrono::steady_clock::duration>(copy_patience, (until - now) / 2);
}

// A plain read goes to one of the entry's copies first; when that fails and
// there are other copies, the owner answers. With a single copy the read
// takes the owner route from the start: a copy is read without the node
// checking that it owns the entry, and after a join the handle's arcs may
// still name the node the entry has moved away from, which would answer
// "not found" for an entry that exists. Both attempts share one deadline,
// of which the copy, with the lookups that choose it, has a bounded share.
// A copy that did not answer loses its arc (send_to_node), so that the next
// reads choose among the others.
int send_read(api_handle& handle, const id& target, const node_message& request,
              const api_handle::reply_interpreter& interpret) {
    const std::uint32_t replication_factor = handle.replication_factor();
    if (replication_factor <= 1) return handle.send_to_owner(target, request, 0, true, interpret);
    const api_handle::deadline until = handle.operation_deadline();
    const api_handle::deadline copy_until = copy_deadline(until);
    const auto connected = handle.local_address();
    const auto draw = [&handle](std::uint32_t bound) { return handle.draw(bound); };
    const network::arc_cache cache = handle.arcs();
    const owner_lookup cached = [&cache](const id& x, node_info& owner) { return cache.find_owner(x, owner); };
    const owner_lookup online = [&handle, copy_until](const id& x, node_info& owner) {
        return handle.query_owner(x, owner, copy_until) == status_ok;
    };

    node_info replica;
    int status = status_internal_error;
    if (!handle.is_connected()) {
        status = status_not_connected;
    } else if (choose_replica(target, replication_factor, connected, cached, draw, replica) ||
               choose_replica(target, replication_factor, connected, online, draw, replica)) {
        status = handle.send_to_node(replica, target, request, chord::carrier_flags::skip_interval_check, interpret,
                                     copy_until);
    }
    if (status == status_ok) return status;
    return handle.send_to_owner(target, request, 0, true, interpret, until);
}

// The whole content of an entry, by the read route, expanded when marked.
int read_content(api_handle* handle, const char* alias, received_content& received) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = read_target(alias, target)) return status;
    const node_message request(std::in_place_type<network::node_request_get>);
    return send_read(*handle, target, request, content_reply(received));
}

}  // namespace

api_handle::reply_interpreter content_reply(received_content& out) {
    return [&out](const shared_buffer& frame, const node_message& reply, std::uint64_t value) -> int {
        if (const auto* content = std::get_if<network::node_reply_content>(&reply)) {
            const bool marked = (value & chord::carrier_reply_flags::compressed_content) != 0;
            return error_to_api_status(out.assign(content->content, marked, frame));
        }
        if (const auto* error = std::get_if<network::node_reply_error>(&reply)) {
            return error_to_api_status(error->error);
        }
        return status_unexpected_reply;
    };
}

int hand_out(api_handle& handle, const received_content& content, const void** data, std::size_t* size) {
    *size = content.size();
    if (content.size() == 0) return status_unexpected_reply;
    *data = content.data();
    return error_to_api_status(handle.buffers().associate(content.data(), content.owner()));
}

int put(api_handle* handle, const char* alias, const void* content, std::size_t size, std::uint64_t expiry) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    return handle->put(alias, content, size, expiry, false);
}

int update(api_handle* handle, const char* alias, const void* content, std::size_t size, std::uint64_t expiry) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    std::uint32_t alias_size = 0;
    if (const int status = write_target(alias, target, alias_size)) return status;
    const compressed_content body(content, size);
    const node_message request(std::in_place_type<network::node_request_update>,
                               network::node_request_update{slice(alias, alias_size), body.to_send(), expiry});
    return handle->send_to_owner(target, request, content_flags(body), false, api_handle::status_only_reply);
}

int get(api_handle* handle, const char* alias, void* content, std::size_t* size) {
    received_content received;
    if (const int status = read_content(handle, alias, received)) return status;
    const std::size_t capacity = *size;
    *size = received.size();
    if (received.size() == 0) return status_unexpected_reply;
    if (content == nullptr || capacity < received.size()) return status_buffer_too_small;
    std::memcpy(content, received.data(), received.size());
    return status_ok;
}

int get_buffer(api_handle* handle, const char* alias, const void** content, std::size_t* size) {
    received_content received;
    if (const int status = read_content(handle, alias, received)) return status;
    return hand_out(*handle, received, content, size);
}

int get_metadata(api_handle* handle, const char* alias, network::entry_metadata& metadata) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = read_target(alias, target)) return status;
    const auto read_metadata = [&metadata](const shared_buffer&, const node_message& reply, std::uint64_t) -> int {
        if (const auto* content = std::get_if<network::node_reply_content>(&reply)) {
            serialization::input_window in(content->content.data(), content->content.size());
            return error_to_api_status(serialization::unmarshal_entry_metadata(in, metadata));
        }
        if (const auto* error = std::get_if<network::node_reply_error>(&reply)) {
            return error_to_api_status(error->error);
        }
        return status_unexpected_reply;
    };
    const node_message request(std::in_place_type<network::node_request_get_metadata>);
    return handle->send_to_owner(target, request, 0, true, read_metadata);
}

int get_remove(api_handle* handle, const char* alias, const void** content, std::size_t* size) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = write_target(alias, target)) return status;
    received_content received;
    const node_message request(std::in_place_type<network::node_request_get_remove>);
    if (const int status = handle->send_to_owner(target, request, 0, false, content_reply(received))) return status;
    return hand_out(*handle, received, content, size);
}

int get_update(api_handle* handle, const char* alias, const void* content, std::size_t size, std::uint64_t expiry,
               const void** previous, std::size_t* previous_size) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = write_target(alias, target)) return status;
    const compressed_content body(content, size);
    const node_message request(std::in_place_type<network::node_request_get_update>,
                               network::node_request_get_update{body.to_send(), expiry});
    received_content received;
    if (const int status = handle->send_to_owner(target, request, content_flags(body), false, content_reply(received))) {
        return status;
    }
    return hand_out(*handle, received, previous, previous_size);
}

int compare_and_swap(api_handle* handle, const char* alias, const void* content, std::size_t size,
                     const void* comparand, std::size_t comparand_size, std::uint64_t expiry,
                     const void** previous, std::size_t* previous_size) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = write_target(alias, target)) return status;
    // The comparand is compressed as its content would have been, so that
    // equal contents compare equal in the form the node stores.
    const compressed_content body(content, size);
    const compressed_content expected(comparand, comparand_size);
    const node_message request(
        std::in_place_type<network::node_request_compare_and_swap>,
        network::node_request_compare_and_swap{body.to_send(), expected.to_send(), expiry});
    received_content received;
    const std::uint64_t flags = content_flags(body, &expected);
    if (const int status = handle->send_to_owner(target, request, flags, false, content_reply(received))) {
        return status;
    }
    return hand_out(*handle, received, previous, previous_size);
}

int remove(api_handle* handle, const char* alias) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = write_target(alias, target)) return status;
    const node_message request(std::in_place_type<network::node_request_remove>);
    return handle->send_to_owner(target, request, 0, false, api_handle::status_only_reply);
}

int remove_if(api_handle* handle, const char* alias, const void* comparand, std::size_t comparand_size) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = write_target(alias, target)) return status;
    const compressed_content expected(comparand, comparand_size);
    const node_message request(std::in_place_type<network::node_request_remove_if>,
                               network::node_request_remove_if{expected.to_send()});
    const std::uint64_t flags = expected.compressed() ? chord::carrier_flags::compressed_comparand : 0;
    return handle->send_to_owner(target, request, flags, false, api_handle::status_only_reply);
}

int expires_at(api_handle* handle, const char* alias, std::uint64_t expiry) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    id target;
    if (const int status = write_target(alias, target)) return status;
    const node_message request(std::in_place_type<network::node_request_expires_at>,
                               network::node_request_expires_at{expiry});
    return handle->send_to_owner(target, request, 0, false, api_handle::status_only_reply);
}

}  // namespace kel::api
