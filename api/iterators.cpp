#include "api/iterators.hpp"

#include "api/library.hpp"
#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "network/handle/api_handle.hpp"
#include "network/handle/compressed_content.hpp"
#include "network/protocol/records.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace kel::api {

namespace {

const id all_ones = id{} - id{1, 0, 0, 0};

struct iterator_state {
    api_handle* handle = nullptr;
    chord::arc arc;     // the node being walked
    id position;        // the last entry seen on that node
    shared_buffer alias;       // of the entry shown, zero-terminated
    received_content content;  // of the entry shown, expanded when marked
};

std::mutex states_mutex;
std::unordered_set<const void*> live_states;  // guarded by states_mutex

void keep(iterator_state* state) {
    std::lock_guard lock(states_mutex);
    live_states.insert(state);
}

// The state behind a token the library handed out and has not freed.
iterator_state* live_state(const void* token) {
    std::lock_guard lock(states_mutex);
    return live_states.count(token) == 0 ? nullptr : static_cast<iterator_state*>(const_cast<void*>(token));
}

void release(iterator_state* state) {
    {
        std::lock_guard lock(states_mutex);
        live_states.erase(state);
    }
    delete state;
}

void fill_iterator(kel_const_iterator_t& record, kel_handle_t handle, const iterator_state* state) {
    record.handle = handle;
    record.token = const_cast<iterator_state*>(state);
    const bool shown = state != nullptr && state->alias != nullptr;
    record.node = state == nullptr ? nullptr : &state->arc.self.id;
    record.ref = state == nullptr ? nullptr : &state->position;
    record.alias = shown ? reinterpret_cast<const char*>(state->alias->data()) : nullptr;
    record.content = shown && state->content.owner() != nullptr ? state->content.data() : nullptr;
    record.content_size = shown ? state->content.size() : 0;
}

// The entry a node answers to get_next or get_previous.
api_handle::reply_interpreter entry_reply(network::entry_record& entry) {
    return [&entry](const shared_buffer&, const network::node_message& reply, std::uint64_t) -> int {
        if (const auto* content = std::get_if<network::node_reply_content>(&reply)) {
            serialization::input_window in(content->content.data(), content->content.size());
            if (const auto error = serialization::unmarshal_entry_record(in, entry)) return error_to_api_status(error);
            if (in.remaining != 0) return error_to_api_status(make_error_code(serialization_error::unexpected_byte));
            // The view hands the alias out as a C text.
            const shared_buffer& alias = entry.metadata.alias;
            if (alias == nullptr || alias->empty() || alias->data()[alias->size() - 1] != 0) {
                return status_protocol_error;
            }
            return status_ok;
        }
        if (const auto* error = std::get_if<network::node_reply_error>(&reply)) {
            return error_to_api_status(error->error);
        }
        return status_unexpected_reply;
    };
}

// Keeps `entry` as the one the state shows, its content expanded when the
// entry carries the compression mark.
int show(iterator_state& state, const network::entry_record& entry) {
    const slice stored = entry.content == nullptr ? slice() : slice(entry.content->data(), entry.content->size());
    received_content content;
    if (const auto error = content.assign(stored, network::is_compressed(entry.metadata), entry.content)) {
        return error_to_api_status(error);
    }
    state.alias = entry.metadata.alias;
    state.content = std::move(content);
    return status_ok;
}

// Takes the walked node's current arc when its neighbour in the walk's
// direction is not the one the state's arc names: that neighbour may have
// left the ring since the walk reached the node. False when the node cannot
// tell, or names the same neighbour.
bool refresh_arc(iterator_state& state, bool forward) {
    chord::arc current;
    api_handle::endpoint local;
    if (state.handle->ping_node(state.arc.self, current, local) != status_ok || !current.is_valid()) return false;
    const auto neighbour = [forward](const chord::arc& arc) { return forward ? arc.successor.id : arc.predecessor.id; };
    if (current.self.id != state.arc.self.id || neighbour(current) == neighbour(state.arc)) return false;
    state.arc = current;
    return true;
}

// Moves the state to the next (previous) entry that its node owns, going on
// to the following (preceding) node when one has no more.
int step(iterator_state& state, bool forward) {
    const network::node_message request =
        forward ? network::node_message(network::node_request_get_next{})
                : network::node_message(network::node_request_get_previous{});
    std::uint64_t number = 0;
    bool refreshed = false;
    while (true) {
        network::entry_record entry;
        const int status = state.handle->send_numbered(state.arc.self, state.position, request,
                                                       chord::carrier_flags::skip_interval_check, number++,
                                                       entry_reply(entry));
        if (status == status_ok) {
            const shared_buffer& alias = entry.metadata.alias;
            const id key = id::from_bytes(alias->data(), alias->size());
            // A node that answers an entry behind the position would never
            // let the walk end.
            if (forward ? key <= state.position : key >= state.position) return status_protocol_error;
            state.position = key;
            if (!state.arc.is_responsible_for(key)) continue;  // a replica's copy
            return show(state, entry);
        }
        if (status != status_not_found) return status;

        chord::arc neighbour;
        api_handle::endpoint local;
        const node_info& next = forward ? state.arc.successor : state.arc.predecessor;
        if (const int answer = state.handle->ping_node(next, neighbour, local)) {
            // Once per step: the node is asked again from the position, as
            // its range may have grown over the neighbour's.
            if (refreshed || !refresh_arc(state, forward)) return answer;
            refreshed = true;
            continue;
        }
        if (!neighbour.is_valid()) return status_ring_unstable;
        // Back at or beyond the start of the ring: the walk is over.
        if (forward ? neighbour.self.id <= state.arc.self.id : neighbour.self.id >= state.arc.self.id) {
            return status_not_found;
        }
        state.arc = neighbour;
        state.position = forward ? id{} : all_ones;
        state.alias.reset();
        state.content = received_content();
    }
}

// The arc of the first node of the walk.
int first_arc(api_handle& handle, bool forward, chord::arc& arc) {
    if (!handle.is_connected()) return status_not_connected;
    // The node whose range wraps through zero owns the largest identifier.
    node_info lowest;
    if (const int status = handle.query_owner(all_ones, lowest)) return status;
    api_handle::endpoint local;
    if (const int status = handle.ping_node(lowest, arc, local)) return status;
    if (forward) return status_ok;
    if (const int status = handle.ping_node(arc.predecessor, arc, local)) return status;
    return arc.is_valid() ? status_ok : status_ring_unstable;
}

}  // namespace

int iterator_begin(kel_handle_t handle, kel_const_iterator_t& record, bool forward) {
    fill_iterator(record, handle, nullptr);
    api_handle* h = live_handle(handle);
    if (!api_handle::is_valid(h)) return status_invalid_handle;
    auto state = std::make_unique<iterator_state>();
    state->handle = h;
    if (const int status = first_arc(*h, forward, state->arc)) return status;
    state->position = forward ? id{} : all_ones;
    if (const int status = step(*state, forward)) return status;
    keep(state.get());
    fill_iterator(record, handle, state.release());
    return status_ok;
}

int iterator_step(kel_const_iterator_t& record, bool forward) {
    api_handle* h = live_handle(record.handle);
    if (!api_handle::is_valid(h)) return status_invalid_handle;
    iterator_state* state = live_state(record.token);
    if (state == nullptr || state->handle != h) return forward ? status_invalid_argument : status_invalid_iterator;
    const int status = step(*state, forward);
    // Refilled whatever the outcome: a move to another node releases the
    // buffers the view pointed at.
    fill_iterator(record, record.handle, state);
    return status;
}

int iterator_close(kel_const_iterator_t& record) {
    iterator_state* state = live_state(record.token);
    api_handle* h = live_handle(record.handle);
    if (!api_handle::is_valid(h)) {
        // The handle was closed first: its iterators are freed all the same,
        // or nothing could ever free them. The stale handle pointer is only
        // compared, never read.
        if (state == nullptr || state->handle != reinterpret_cast<const api_handle*>(record.handle)) {
            return status_invalid_handle;
        }
    } else if (state == nullptr || state->handle != h) {
        return status_invalid_argument;
    }
    release(state);
    const std::size_t content_size = record.content_size;
    fill_iterator(record, nullptr, nullptr);
    record.content_size = content_size;
    return status_ok;
}

int iterator_copy(const kel_const_iterator_t* source, kel_const_iterator_t& copy) {
    fill_iterator(copy, nullptr, nullptr);
    if (source == nullptr || source->handle == nullptr) return status_invalid_iterator;
    const iterator_state* state = live_state(source->token);
    if (state == nullptr) return status_invalid_iterator;
    auto duplicate = std::make_unique<iterator_state>(*state);
    keep(duplicate.get());
    fill_iterator(copy, source->handle, duplicate.release());
    return status_ok;
}

}  // namespace kel::api
