// A node in memory for tests of the client side: it answers the ring
// requests a client makes (ping, configuration, owner lookup, stop) and the
// key-value requests of a carrier, alone or in a batch, the way a node does,
// including the compression mark: kept per entry from the carrier's flags,
// compared with the comparand's mark, and reported in bit 0 of the carrier
// reply's value (which otherwise echoes the request's second value).
//
// Alone it is a one-node ring. Several form a ring through memory_ring
// (network/handle/testing/memory_ring.hpp): each then answers from the
// ring's membership and refuses, as wrong peer, carriers for identifiers it
// does not own unless they skip the interval check.
#pragma once

#include "network/protocol/batch.hpp"
#include "core/errors.hpp"
#include "network/handle/testing/fake_node.hpp"
#include "network/protocol/records.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kel::testing {

class memory_node {
public:
    struct stored {
        std::string content;
        std::string alias;  // with its terminating zero
        bool compressed = false;
        std::uint64_t expiry = 0;
    };

    explicit memory_node(std::uint32_t replication_factor = 1, const id& node_id = id{0x1234, 0, 0, 0})
        : replication_factor_(replication_factor),
          node_id_(node_id),
          node_([this](const chord::chord_message& request) { return answer(request); }) {}
    // A frozen node lets its held requests go before the server waits for them.
    ~memory_node() { thaw(); }

    std::uint16_t port() const { return node_.port(); }
    const id& node_id() const { return node_id_; }
    node_info info() const { return node_info{node_id_, node_.endpoint()}; }
    fake_node& server() { return node_; }

    // REQUIRES: no request in flight.
    std::map<id, stored>& entries() { return entries_; }
    // The ring's nodes sorted by identifier, this one among them.
    void set_ring(std::vector<node_info> members) { ring_ = std::move(members); }
    // Batches are refused as a whole with `error` (none: served).
    void refuse_batches(boost::system::error_code error) { batch_refusal_ = error; }
    // Batch replies answer their first request twice and their last never,
    // as a faulty node might.
    void repeat_first_batch_reply() { repeat_first_reply_ = true; }
    // Batch replies leave their last request unanswered.
    void drop_last_batch_reply() { drop_last_reply_ = true; }
    // Carriers are answered with `error` in place of a carrier reply, as a
    // node does while its ring is unstable (none: served).
    void refuse_carriers(boost::system::error_code error) { carrier_refusal_ = error; }
    // get_next answers the first entry whatever the position, as a faulty
    // node might.
    void repeat_first_entry() { repeat_first_entry_ = true; }

    // From now on every request is held unanswered, as by a stopped process,
    // until thaw(); each held request's connection then closes unanswered.
    void freeze() {
        std::lock_guard lock(freeze_mutex_);
        frozen_ = true;
    }
    void thaw() {
        {
            std::lock_guard lock(freeze_mutex_);
            frozen_ = false;
        }
        thawed_.notify_all();
    }
    // The requests that reached the node while it was frozen.
    int held() const { return held_; }

    std::uint64_t last_flags() const { return last_flags_; }
    const std::string& stop_reason() const { return stop_reason_; }
    int carriers() const { return carriers_; }
    int batches() const { return batches_; }
    int lookups() const { return lookups_; }

private:
    using node_message = network::node_message;

    // The arc of the member at `index` of a ring of at least one node.
    chord::arc member_arc(std::size_t index) const {
        const std::size_t n = ring_.size();
        return chord::arc{ring_[(index + n - 1) % n], ring_[index], ring_[(index + 1) % n]};
    }

    chord::arc own_arc() const {
        if (ring_.empty()) {
            node_info self{node_id_, node_.endpoint()};
            return chord::arc{self, self, self};
        }
        const auto self = std::find_if(ring_.begin(), ring_.end(), [this](const node_info& n) { return n.id == node_id_; });
        return member_arc(static_cast<std::size_t>(self - ring_.begin()));
    }

    // The arc of the node owning `x`: the first at or above x, wrapping.
    chord::arc owner_arc(const id& x) const {
        if (ring_.empty()) return own_arc();
        const auto owner = std::find_if(ring_.begin(), ring_.end(), [&x](const node_info& n) { return x <= n.id; });
        return member_arc(owner == ring_.end() ? 0 : static_cast<std::size_t>(owner - ring_.begin()));
    }

    // Whether the node is frozen: then it waits here until thawed.
    bool held_while_frozen() {
        std::unique_lock lock(freeze_mutex_);
        if (!frozen_) return false;
        ++held_;
        thawed_.wait(lock, [this] { return !frozen_; });
        return true;
    }

    std::optional<chord::chord_message> answer(const chord::chord_message& request) {
        if (held_while_frozen()) return std::nullopt;
        reply_bytes_.clear();
        switch (request.index()) {
            case 1:  // ping
                return chord::chord_message(own_arc());
            case 5:  // successor of an identifier
                ++lookups_;
                return chord::chord_message(owner_arc(std::get<chord::chord_request_get_successor_of>(request).id));
            case 7:  // stop
                stop_reason_ = std::get<chord::chord_request_node_stop>(request).reason;
                return chord::chord_message(network::node_reply_ok{});
            case 2: {  // configuration
                config::configuration configuration;
                configuration.global.depot.replication_factor = replication_factor_;
                return chord::chord_message(configuration);
            }
            case 0:
                if (carrier_refusal_) return chord::make_error_message(carrier_refusal_);
                return chord::chord_message(carry(std::get<chord::chord_carrier_request>(request)));
            case 11:
                return batch(std::get<chord::chord_carrier_batch_request>(request));
            default:
                return chord::make_error_message(make_error_code(chord_error::unexpected_reply));
        }
    }

    chord::chord_message batch(const chord::chord_carrier_batch_request& request) {
        ++batches_;
        if (batch_refusal_) return chord::make_error_message(batch_refusal_);
        std::vector<chord::chord_carrier_request> carriers;
        if (auto error = chord::unmarshal_batch(request.batch, carriers)) return chord::make_error_message(error);
        // As a node does, the whole batch is refused when any entry is not ours.
        const chord::arc own = own_arc();
        for (const auto& carrier : carriers) {
            if (!own.is_responsible_for(carrier.target)) {
                return chord::make_error_message(make_error_code(chord_error::wrong_peer));
            }
        }
        std::vector<chord::chord_carrier_reply> replies;
        for (const auto& carrier : carriers) replies.push_back(carry(carrier));
        if (repeat_first_reply_) replies.back() = replies.front();
        if (drop_last_reply_) replies.pop_back();
        buffer<scalable_allocator> body;
        if (auto error = chord::marshal_batch(replies, body)) return chord::make_error_message(error);
        batch_body_.assign(reinterpret_cast<const char*>(body.data()), body.size());
        return chord::chord_carrier_batch_reply{slice(batch_body_)};
    }

    chord::chord_carrier_reply carry(const chord::chord_carrier_request& carrier) {
        last_flags_ = carrier.flags;
        ++carriers_;
        std::uint64_t value = carrier.second_value;
        node_message reply;
        if (carrier.flags & chord::carrier_flags::refuse) {
            reply = network::node_reply_error{make_error_code(chord_error::internal_error)};
        } else if (!(carrier.flags & chord::carrier_flags::skip_interval_check) &&
                   !own_arc().is_responsible_for(carrier.target)) {
            reply = network::node_reply_error{make_error_code(chord_error::wrong_peer)};
        } else {
            reply = apply(carrier, value);
        }
        return chord::chord_carrier_reply{carrier.sender, value, std::move(reply)};
    }

    static node_message error(kernel_error e) { return network::node_reply_error{make_error_code(e)}; }

    // Reply bytes stay valid until the next request.
    node_message bytes_reply(std::string bytes) {
        reply_bytes_.push_back(std::move(bytes));
        return network::node_reply_content{slice(reply_bytes_.back())};
    }

    template <typename Record>
    node_message record_reply(const Record& record,
                              boost::system::error_code (*marshal)(const Record&, buffer<scalable_allocator>&)) {
        buffer<scalable_allocator> bytes;
        if (auto e = marshal(record, bytes)) return network::node_reply_error{e};
        return bytes_reply(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    node_message content_of(const stored& entry, std::uint64_t& value) {
        if (entry.compressed) value |= chord::carrier_reply_flags::compressed_content;
        return bytes_reply(entry.content);
    }

    // The entry with its alias, as get_next and get_previous answer it.
    node_message entry_of(const stored& entry) {
        network::entry_record record;
        boost::system::error_code ec;
        const auto bytes = [&ec](const std::string& s) {
            const auto* first = reinterpret_cast<const std::uint8_t*>(s.data());
            return make_buffer(first, first + s.size(), ec);
        };
        record.content = bytes(entry.content);
        record.metadata.size = entry.content.size();
        record.metadata.alias = bytes(entry.alias);
        record.metadata.expiry = entry.expiry;
        network::set_compressed(record.metadata, entry.compressed);
        return record_reply(record, &serialization::marshal_entry_record);
    }

    node_message aliases_under(const slice& prefix) {
        if (prefix.size() < 3) return error(kernel_error::prefix_too_short);
        std::vector<std::string> aliases;
        for (const auto& [key, entry] : entries_) {
            if (entry.alias.compare(0, prefix.size(), prefix.to_string()) == 0) aliases.push_back(entry.alias);
        }
        if (aliases.empty()) return error(kernel_error::not_found);
        std::sort(aliases.begin(), aliases.end());
        return record_reply(aliases, &serialization::marshal_alias_list);
    }

    node_message status() const {
        node_status snapshot;
        snapshot.node_id = node_id_.to_string();
        snapshot.network.listening_address = node_.endpoint().address().to_string();
        snapshot.network.listening_port = node_.endpoint().port();
        snapshot.network.partitions.count = 1;
        snapshot.network.partitions.max_sessions = 4;
        snapshot.network.partitions.available_sessions = {3};
        snapshot.entries.resident.count = entries_.size();
        return const_cast<memory_node*>(this)->record_reply(snapshot, &serialization::marshal_node_status);
    }

    static bool matches(const stored& entry, const slice& comparand, std::uint64_t flags) {
        const bool comparand_compressed = (flags & chord::carrier_flags::compressed_comparand) != 0;
        return entry.compressed == comparand_compressed && slice(entry.content) == comparand;
    }

    // As a node does, before it looks for the entry: a swap needs a new content
    // and a comparand, a get-and-update a new content.
    static boost::system::error_code invalid_content(const node_message& request) {
        bool empty = false;
        if (const auto* cas = std::get_if<network::node_request_compare_and_swap>(&request)) {
            empty = cas->new_content.empty() || cas->comparand.empty();
        } else if (const auto* get_update = std::get_if<network::node_request_get_update>(&request)) {
            empty = get_update->content.empty();
        }
        return empty ? boost::system::errc::make_error_code(boost::system::errc::invalid_argument)
                     : boost::system::error_code{};
    }

    node_message apply(const chord::chord_carrier_request& carrier, std::uint64_t& value) {
        const bool compressed = (carrier.flags & chord::carrier_flags::compressed_content) != 0;
        const auto found = entries_.find(carrier.target);
        const bool exists = found != entries_.end();
        const auto& request = carrier.request;

        if (const auto* put = std::get_if<network::node_request_put>(&request)) {
            if (exists) return error(kernel_error::already_exists);
            entries_[carrier.target] = stored{put->content.to_string(), put->alias.to_string(), compressed, put->expiry};
            return network::node_reply_ok{};
        }
        if (const auto* update = std::get_if<network::node_request_update>(&request)) {
            entries_[carrier.target] =
                stored{update->content.to_string(), update->alias.to_string(), compressed, update->expiry};
            return network::node_reply_ok{};
        }
        if (const auto refused = invalid_content(request)) return network::node_reply_error{refused};
        switch (request.index()) {
            case 5:  // prefix
                return aliases_under(std::get<network::node_request_prefix_get>(request).prefix);
            case 6: {  // the entry after the target
                const auto next = repeat_first_entry_ ? entries_.begin() : entries_.upper_bound(carrier.target);
                return next == entries_.end() ? error(kernel_error::not_found) : entry_of(next->second);
            }
            case 7: {  // the entry before the target
                auto previous = entries_.lower_bound(carrier.target);
                if (previous == entries_.begin()) return error(kernel_error::not_found);
                return entry_of((--previous)->second);
            }
            case 20:  // remove all
                entries_.clear();
                return network::node_reply_ok{};
            case 21:
                return status();
            case 4: case 9: case 11: case 15: case 16: case 17: case 18: case 19:
                break;  // requests on one entry, below
            default:
                // Replies, failures and range requests are no key-value requests.
                return error(kernel_error::not_implemented);
        }
        if (!exists) return error(kernel_error::not_found);
        stored& entry = found->second;

        switch (request.index()) {
            case 4:  // get
                return content_of(entry, value);
            case 9: {  // get and remove
                node_message reply = content_of(entry, value);
                entries_.erase(found);
                return reply;
            }
            case 11: {  // metadata
                network::entry_metadata metadata;
                metadata.size = entry.content.size();
                metadata.expiry = entry.expiry;
                metadata.xmin.time = 1;
                return record_reply(metadata, &serialization::marshal_entry_metadata);
            }
            case 15: {  // get and update
                const auto& get_update = std::get<network::node_request_get_update>(request);
                node_message reply = content_of(entry, value);
                entry.content = get_update.content.to_string();
                entry.compressed = compressed;
                entry.expiry = get_update.expiry;
                return reply;
            }
            case 16: {  // compare and swap
                const auto& cas = std::get<network::node_request_compare_and_swap>(request);
                node_message reply = content_of(entry, value);
                // A comparand that differs swaps nothing: the content compared
                // with tells the caller so.
                if (!matches(entry, cas.comparand, carrier.flags)) return reply;
                entry.content = cas.new_content.to_string();
                entry.compressed = compressed;
                entry.expiry = cas.expiry;
                return reply;
            }
            case 17:  // remove
                entries_.erase(found);
                return network::node_reply_ok{};
            case 18: {  // remove if
                const auto& remove_if = std::get<network::node_request_remove_if>(request);
                if (!matches(entry, remove_if.comparand, carrier.flags)) return error(kernel_error::content_mismatch);
                entries_.erase(found);
                return network::node_reply_ok{};
            }
            case 19:  // expiry
                entry.expiry = std::get<network::node_request_expires_at>(request).expiry;
                return network::node_reply_ok{};
            default:
                return error(kernel_error::not_implemented);
        }
    }

    const std::uint32_t replication_factor_;
    const id node_id_;
    std::vector<node_info> ring_;
    boost::system::error_code batch_refusal_;
    bool repeat_first_reply_ = false;
    bool drop_last_reply_ = false;
    boost::system::error_code carrier_refusal_;
    bool repeat_first_entry_ = false;
    std::map<id, stored> entries_;
    std::deque<std::string> reply_bytes_;
    std::string batch_body_;
    std::atomic<std::uint64_t> last_flags_{0};
    std::atomic<int> carriers_{0};
    std::atomic<int> batches_{0};
    std::atomic<int> lookups_{0};
    std::string stop_reason_;
    std::mutex freeze_mutex_;
    std::condition_variable thawed_;
    bool frozen_ = false;  // guarded by freeze_mutex_
    std::atomic<int> held_{0};
    fake_node node_;  // last: serves requests only once the rest exists
};

}  // namespace kel::testing
