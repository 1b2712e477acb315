// A one-node ring in memory for tests of the client side: it answers the
// ring requests a client makes (ping, configuration, owner lookup) and the
// key-value requests of a carrier the way a node does, including the
// compression mark: kept per entry from the carrier's flags, compared with
// the comparand's mark, and reported in the carrier reply's value.
#pragma once

#include "core/errors.hpp"
#include "network/handle/testing/fake_node.hpp"
#include "network/records.hpp"

#include <atomic>
#include <map>
#include <string>

namespace kel::testing {

class memory_node {
public:
    struct stored {
        std::string content;
        std::string alias;
        bool compressed = false;
        std::uint64_t expiry = 0;
    };

    explicit memory_node(std::uint32_t replication_factor = 1, const id& node_id = id{0x1234, 0, 0, 0})
        : replication_factor_(replication_factor),
          node_id_(node_id),
          node_([this](const chord::chord_message& request) { return answer(request); }) {}

    std::uint16_t port() const { return node_.port(); }
    fake_node& server() { return node_; }

    // REQUIRES: no request in flight.
    std::map<id, stored>& entries() { return entries_; }
    std::uint64_t last_flags() const { return last_flags_; }
    const std::string& stop_reason() const { return stop_reason_; }
    int carriers() const { return carriers_; }

private:
    using node_message = network::node_message;

    chord::arc own_arc() const {
        node_info self{node_id_, node_.endpoint()};
        return chord::arc{self, self, self};
    }

    std::optional<chord::chord_message> answer(const chord::chord_message& request) {
        switch (request.index()) {
            case 1:  // ping
            case 5:  // successor of an identifier: a lone node owns them all
                return chord::chord_message(own_arc());
            case 7:  // stop
                stop_reason_ = std::get<chord::chord_request_node_stop>(request).reason;
                return chord::chord_message(network::node_reply_ok{});
            case 2: {  // configuration
                config::configuration configuration;
                configuration.global.depot.replication_factor = replication_factor_;
                return chord::chord_message(configuration);
            }
            case 0: {
                const auto& carrier = std::get<chord::chord_carrier_request>(request);
                last_flags_ = carrier.flags;
                ++carriers_;
                if (carrier.flags & chord::carrier_flags::refuse) {
                    return chord::make_error_message(make_error_code(chord_error::internal_error));
                }
                std::uint64_t value = 0;
                node_message reply = apply(carrier, value);
                chord::chord_carrier_reply answer{carrier.sender, value, std::move(reply)};
                return chord::chord_message(std::move(answer));
            }
            default:
                return chord::make_error_message(make_error_code(chord_error::unexpected_reply));
        }
    }

    static node_message error(kernel_error e) { return network::node_reply_error{make_error_code(e)}; }

    // The previous content goes back in reply_bytes_, valid until the next
    // request.
    node_message content_of(const stored& entry, std::uint64_t& value) {
        reply_bytes_ = entry.content;
        if (entry.compressed) value |= chord::carrier_reply_flags::compressed_content;
        return network::node_reply_content{slice(reply_bytes_)};
    }

    static bool matches(const stored& entry, const slice& comparand, std::uint64_t flags) {
        const bool comparand_compressed = (flags & chord::carrier_flags::compressed_comparand) != 0;
        return entry.compressed == comparand_compressed && slice(entry.content) == comparand;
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
                buffer<scalable_allocator> bytes;
                serialization::marshal_entry_metadata(metadata, bytes);
                reply_bytes_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                return network::node_reply_content{slice(reply_bytes_)};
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
                if (!matches(entry, cas.comparand, carrier.flags)) return error(kernel_error::content_mismatch);
                node_message reply = content_of(entry, value);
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
    std::map<id, stored> entries_;
    std::string reply_bytes_;
    std::atomic<std::uint64_t> last_flags_{0};
    std::atomic<int> carriers_{0};
    std::string stop_reason_;
    fake_node node_;  // last: serves requests only once the rest exists
};

}  // namespace kel::testing
