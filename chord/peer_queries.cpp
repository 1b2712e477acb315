/*
 * Asks a peer which entries it holds, fetches or moves entries, and pings it. Single questions
 * travel in one carrier, questions about many keys in a batch whose replies are matched to the
 * requests by position. A failed exchange is returned as the error of the call, while a refusal
 * that concerns one key of a batch stays with that key. Content is a slice of the reply, so
 * results keep the received frame next to it, and it is decoded while the result is still alive.
 */
#include "chord/peer_queries.hpp"

#include "chord/arc.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/parallel_slices.hpp"
#include "core/text_format.hpp"
#include "network/protocol/batch.hpp"
#include "network/protocol/records.hpp"

#include <variant>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;

namespace {

std::string endpoint_text(const node_info& peer) { return network::endpoint_to_string(peer.endpoint); }

// The content of a carried reply to `request`.
error_code request_content(exchange_owner& owner, const node_info& peer, const id& target, std::uint64_t flags,
                           network::node_message request, std::uint64_t time, carried_reply& result,
                           slice& content, const node_info& sender = {}) {
    // `result` belongs to the caller so that the reply and its frame outlive this call: `content`
    // is a slice of them.
    result = request_carried(owner, peer, target, flags, std::move(request), time, sender);
    if (result.error) return result.error;
    return check_content_reply(result.reply, content);
}

}  // namespace

// An error in the result means that no carried reply came back. A refusal by the peer is not one:
// it arrives inside the reply, and check_content_reply or check_ok_reply has to look for it.
carried_reply request_carried(exchange_owner& owner, const node_info& peer, const id& target, std::uint64_t flags,
                              network::node_message request, std::uint64_t time, const node_info& sender) {
    chord_carrier_request carrier(sender, target, flags, std::move(request), 1, time, 0);
    network::reply_result result = exchange_with_node(owner, peer, chord_message(std::move(carrier)));
    if (result.error) return {result.error, {}, {}};
    chord_carrier_reply* answer = std::get_if<chord_carrier_reply>(&result.reply);
    // The exchange worked but brought another type of message; refuse_reply turns that into an
    // error, given the name of the type expected.
    if (answer == nullptr) {
        return {refuse_reply(owner, peer, "struct kel::chord::chord_carrier_reply", result.reply), {}, {}};
    }
    return {{}, std::move(answer->reply), std::move(result.frame)};
}

// The refusal is looked for first, so that the peer's own error reaches the caller and not a
// general unexpected_reply. `content` is set only on success.
error_code check_content_reply(const network::node_message& reply, slice& content) {
    if (const auto* refusal = std::get_if<network::node_reply_error>(&reply)) return refusal->error;
    const auto* answer = std::get_if<network::node_reply_content>(&reply);
    if (answer == nullptr) return make_error_code(chord_error::unexpected_reply);
    content = answer->content;
    return {};
}

// The counterpart for requests that are answered without content: anything but an explicit ok is
// an error.
error_code check_ok_reply(const network::node_message& reply) {
    if (const auto* refusal = std::get_if<network::node_reply_error>(&reply)) return refusal->error;
    if (!std::holds_alternative<network::node_reply_ok>(reply)) return make_error_code(chord_error::unexpected_reply);
    return {};
}

// Replies stand in the order of the requests, and on success there are exactly as many, so callers
// index them by request without checking.
error_code request_carried_batch(exchange_owner& owner, const node_info& peer,
                                 const std::vector<chord_carrier_request>& requests, carried_batch& result) {
    result.replies.clear();
    // The message sent below holds only a slice of this buffer, which therefore has to live until
    // the exchange is over.
    shared_buffer body = make_buffer();
    if (body == nullptr) return out_of_memory_error();
    if (const error_code error = marshal_batch(requests, *body)) return error;
    network::reply_result reply = exchange_with_node(
        owner, peer, chord_message(chord_carrier_batch_request{slice(body->data(), body->size())}));
    if (reply.error) return reply.error;
    const auto* answer = std::get_if<chord_carrier_batch_reply>(&reply.reply);
    if (answer == nullptr) {
        return refuse_reply(owner, peer, "struct kel::chord::chord_carrier_batch_reply", reply.reply);
    }
    if (const error_code error = unmarshal_batch(answer->batch, result.replies)) return error;
    // Replies carry their meaning by position: with two replies to three requests nobody could
    // tell which key went unanswered, so none is kept.
    if (result.replies.size() != requests.size()) {
        result.replies.clear();
        return make_error_code(chord_error::unexpected_reply);
    }
    result.frame = std::move(reply.frame);
    return {};
}

namespace {

using key_iterator = std::vector<id>::const_iterator;

// `request` about each key of [first, last), one carrier each.
std::vector<chord_carrier_request> key_requests(key_iterator first, key_iterator last, std::uint64_t now,
                                                const network::node_message& request) {
    std::vector<chord_carrier_request> requests;
    requests.reserve(static_cast<std::size_t>(last - first));
    for (auto key = first; key != last; ++key) {
        // The same request is copied into each carrier, and the carriers keep the order of the
        // keys, by which the replies are matched later.
        requests.emplace_back(node_info{}, *key, carrier_flags::skip_interval_check, request, 1, now, 0);
    }
    return requests;
}

// The peer's answer to a fetch of one entry: its refusal, or the entry.
void read_fetched(const network::node_message& reply, fetched_entry& fetched) {
    slice content;
    fetched.error = check_content_reply(reply, content);
    // On a refusal the entry is left as it was, so `fetched.entry` has a meaning only when
    // `fetched.error` is clear.
    if (fetched.error) return;
    serialization::input_window in(content.data(), content.size());
    fetched.error = serialization::unmarshal_entry_record(in, fetched.entry);
}

// Reads the peer's answer about `key` into `result`; false when the rest of
// the walk cannot be trusted (trailing bytes).
bool read_metadata_reply(const id& key, const network::node_message& reply, peer_metadata& result) {
    // A key ends in one of three ways: described, undescribed because the state of the peer's copy
    // is unknown, or in neither collection because the peer said that it lacks the entry. Callers
    // can tell a missing copy from an unknown one only by that difference.
    slice content;
    if (const error_code error = check_content_reply(reply, content)) {
        // The peer lacks an entry it answers "not found" for; any other
        // refusal leaves its copy unknown.
        if (error != make_error_code(kernel_error::not_found)) result.undescribed.insert(key);
        log::log(log_level::error, boost::format("could not extract the payload for %x: %s") % key % error.message());
        return true;
    }
    serialization::input_window in(content.data(), content.size());
    network::entry_metadata metadata;
    if (const error_code error = serialization::unmarshal_entry_metadata(in, metadata)) {
        log::log(log_level::error,
                 boost::format("could not deserialize remote metadata for %x: %s") % key % error.message());
        // A record that cannot be decoded spoils its own key only; the walk goes on.
        result.undescribed.insert(key);
        return true;
    }
    if (in.remaining != 0) {
        log::log(log_level::error, boost::format("%u spurious bytes found while getting remote metadata for %x") %
                                       static_cast<std::uint64_t>(in.remaining) % key);
        // The key is recorded nowhere yet: the caller marks it undescribed along with all the keys
        // after it.
        return false;
    }
    result.described[key] = std::move(metadata);
    return true;
}

// The sequential walk over [first, last) that query_remote_metadata shares
// out, one batch of keys_per_metadata_batch keys per round trip.
peer_metadata describe_slice(exchange_owner& owner, const node_info& peer, key_iterator first, key_iterator last,
                             std::uint64_t now) {
    peer_metadata result;
    while (first != last) {
        // The last batch may be short: with batches of n keys, 2n + 1 keys take three round trips,
        // the last for a single key.
        const auto end = first + std::min<std::ptrdiff_t>(last - first, keys_per_metadata_batch);
        carried_batch batch;
        if (const error_code error = request_carried_batch(
                owner, peer, key_requests(first, end, now, network::node_request_get_metadata{}), batch)) {
            log::log(log_level::error, boost::format("could not query remote metadata for %x and the %u keys after it: %s") %
                                           *first % static_cast<std::uint64_t>(last - first - 1) % error.message());
            // A failed exchange ends the walk without trying the later batches. Keys of earlier
            // batches keep their results, all the others count as unknown.
            result.undescribed.insert(first, last);
            return result;
        }
        // `first` and `i` advance together, pairing each key with its reply; request_carried_batch
        // has made sure that there is one for each.
        for (std::size_t i = 0; first != end; ++first, ++i) {
            if (!read_metadata_reply(*first, batch.replies[i].reply, result)) {
                // `first` still points at the key with the bad reply, so that key is included, as
                // are later ones whose replies have already been received.
                result.undescribed.insert(first, last);
                return result;
            }
        }
    }
    return result;
}

}  // namespace

peer_metadata query_remote_metadata(exchange_owner& owner, const node_info& peer, const std::vector<id>& keys,
                                    std::uint64_t now) {
    // One result for each possible slice, allocated up front, so slices running at the same time
    // write to separate elements and need no lock. `owner` has to bear exchanges from several
    // threads.
    std::vector<peer_metadata> parts(max_describing_threads);
    const std::size_t slices = for_each_slice(
        keys.size(), keys_per_describing_thread, max_describing_threads,
        [&](std::size_t slice, std::size_t begin, std::size_t end) {
            parts[slice] = describe_slice(owner, peer, keys.begin() + static_cast<std::ptrdiff_t>(begin),
                                          keys.begin() + static_cast<std::ptrdiff_t>(end), now);
        });
    // Merging moves the nodes of the later parts into the first one without copying the metadata.
    // With no keys the loop does nothing and the first part is returned empty.
    for (std::size_t i = 1; i < slices; ++i) {
        parts[0].described.merge(parts[i].described);
        parts[0].undescribed.merge(parts[i].undescribed);
    }
    // An element of a vector is not moved implicitly on return, so without std::move the whole
    // result would be copied.
    return std::move(parts[0]);
}

error_code query_remote_holding(exchange_owner& owner, const node_info& peer, const id& key, std::uint64_t now,
                                bool& holds) {
    carried_reply reply;
    slice content;
    const error_code error = request_content(owner, peer, key, carrier_flags::skip_interval_check,
                                             network::node_request_get_metadata{}, now, reply, content);
    // `holds` is false after any error, but only "not found" is an answer, and it is returned as
    // success. For other errors the caller has to look at the returned code and not at `holds`.
    holds = !error;
    return error == make_error_code(kernel_error::not_found) ? error_code() : error;
}

error_code query_remote_range(exchange_owner& owner, const node_info& peer, const interval& range,
                              std::vector<id>& ids, bool settling) {
    ids.clear();
    carried_reply reply;
    slice content;
    // Only a settling query tells the peer who is asking; otherwise the sender stays empty.
    const node_info sender = settling ? owner.own_info() : node_info{};
    if (const error_code error = request_content(owner, peer, id{}, carrier_flags::skip_interval_check,
                                                 network::node_request_get_range{range}, 0, reply, content, sender)) {
        return error;
    }
    log::log(log_level::debug, boost::format("got %s reply from %s") % text::format_size(content.size(), "B", 1024.0) %
                                   endpoint_text(peer));
    serialization::input_window in(content.data(), content.size());
    if (const error_code error = serialization::unmarshal_id_list(in, ids)) return error;
    if (in.remaining != 0) {
        log::log(log_level::error, boost::format("%u spurious bytes found while getting remote entry") %
                                       static_cast<std::uint64_t>(in.remaining));
        // Bytes left over mean that the reply is not what it claims to be, so the ids read from it
        // are dropped too.
        ids.clear();
        return make_error_code(network_error::spurious_data);
    }
    return {};
}

error_code get_remote_entries(exchange_owner& owner, const node_info& peer, const std::vector<id>& keys,
                              std::uint64_t now, std::vector<fetched_entry>& fetched) {
    fetched.clear();
    // A peer refuses an empty batch.
    if (keys.empty()) return {};
    carried_batch batch;
    if (const error_code error = request_carried_batch(
            owner, peer, key_requests(keys.begin(), keys.end(), now, network::node_request_get_with_metadata{}),
            batch)) {
        return error;
    }
    // Sized only after the batch succeeded, so `fetched` is empty whenever an error is returned.
    fetched.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) read_fetched(batch.replies[i].reply, fetched[i]);
    return {};
}

// There are two errors to check: the returned one for the exchange, and `fetched.error` for a
// refusal or an unreadable entry. When the exchange fails, `fetched` is not touched.
error_code get_remote_entry(exchange_owner& owner, const node_info& peer, const id& key, std::uint64_t now,
                            fetched_entry& fetched) {
    carried_reply answer = request_carried(owner, peer, key, carrier_flags::skip_interval_check,
                                           network::node_request_get_with_metadata{}, now);
    if (answer.error) return answer.error;
    read_fetched(answer.reply, fetched);
    return {};
}

error_code move_entries(exchange_owner& owner, const node_info& peer, const std::vector<moved_entry>& entries,
                        std::vector<error_code>& outcomes) {
    outcomes.clear();
    // Each carrier's bytes point into its record's buffer until the batch
    // is marshalled.
    std::vector<shared_buffer> records;
    std::vector<chord_carrier_request> requests;
    records.reserve(entries.size());
    requests.reserve(entries.size());
    for (const auto& [key, entry] : entries) {
        shared_buffer bytes = make_buffer();
        if (bytes == nullptr) return out_of_memory_error();
        // Nothing has been sent yet, so an entry that cannot be marshalled stops the whole move
        // before the peer sees any of it.
        if (const error_code error = serialization::marshal_entry_record(entry, *bytes)) return error;
        requests.emplace_back(node_info{}, key, 0, network::node_request_move{slice(bytes->data(), bytes->size())}, 1,
                              0, 0);
        // Moving the shared_buffer hands over the pointer and leaves the bytes in place, so the
        // slice taken above stays valid.
        records.push_back(std::move(bytes));
    }
    carried_batch batch;
    if (const error_code error = request_carried_batch(owner, peer, requests, batch)) return error;
    // One outcome for each entry, in the order of `entries`: a peer may take some and refuse
    // others while the call itself succeeds.
    for (const chord_carrier_reply& reply : batch.replies) outcomes.push_back(check_ok_reply(reply.reply));
    return {};
}

error_code ping_peer(exchange_owner& owner, const node_info& peer, arc& reported) {
    if (const error_code error = request_reply(owner, peer, chord_request_ping{}, reported)) return error;
    // The peer did answer, so `reported` is filled in even though the call returns an error.
    if (!has_valid_arc(reported)) return make_error_code(chord_error::ring_unstable);
    return {};
}

}  // namespace kel::chord
