// The messages that clients and nodes exchange.
//
// Two closed sets of plain records, each held in a variant whose alternative
// index is the message's one-byte type tag on the wire:
//  - kel::network::node_message: the key-value requests addressed to the node
//    that owns a key, and their replies. It never travels alone but inside a
//    carrier request or carrier reply.
//  - kel::chord::chord_message: what one frame carries: ring requests and
//    replies, the carriers, batches, an error, an arc, a node's information
//    and a node's configuration.
//
// Each record lists its fields in wire order through a static fields(self)
// that ties them, for reading and writing alike; the codec
// (network/protocol/marshal.hpp) encodes them one after the other. Byte views point at
// bytes the record does not own: on the way out the caller's, on the way in
// the received frame's; texts, paths and vectors are owned.
#pragma once

#include "config/configuration.hpp"
#include "core/id.hpp"
#include "core/interval.hpp"
#include "core/node_info.hpp"
#include "core/slice.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

namespace kel::network {

// Base of the records that carry nothing but their type tag.
struct no_fields {
    template <typename Self>
    static std::tuple<> fields(Self&) {
        return {};
    }
};

}  // namespace kel::network

namespace kel::chord {

// Migration and replication ask a peer for the entries of a range; both
// requests have this layout.
template <typename Kind>
struct range_request {
    node_info node;                 // the requesting node
    std::uint64_t last_update = 0;  // last update of the requester's cache
    interval range;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.node, self.last_update, self.range);
    }
};
using chord_request_migrate = range_request<struct migrate_kind>;
using chord_request_replicate = range_request<struct replicate_kind>;

}  // namespace kel::chord

namespace kel::network {

struct node_reply_content {
    slice content;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.content);
    }
};
struct node_reply_none : no_fields {};
struct node_reply_ok : no_fields {};

// An error code in place of a reply or a request; both have this layout.
template <typename Kind>
struct error_record {
    boost::system::error_code error;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.error);
    }
};
using node_reply_error = error_record<struct reply_kind>;
using node_request_failed = error_record<struct request_kind>;

// A window of the content: from offset on, at most size bytes, size 0 up to
// the end.
struct node_request_get {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.offset, self.size);
    }
};

struct node_request_prefix_get {
    slice prefix;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.prefix);
    }
};

struct node_request_get_next : no_fields {};
struct node_request_get_previous : no_fields {};
struct node_request_get_with_metadata : no_fields {};
struct node_request_get_remove : no_fields {};

struct node_request_get_range {
    chord::interval range;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.range);
    }
};

struct node_request_get_metadata : no_fields {};

// Put and update share this layout. The alias includes its terminating zero;
// expiry is an absolute time in microseconds since 1970, 0 for none.
template <typename Kind>
struct write_request {
    slice alias;
    slice content;
    std::uint64_t expiry = 0;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.alias, self.content, self.expiry);
    }
};
using node_request_put = write_request<struct put_kind>;
using node_request_update = write_request<struct update_kind>;

// An entry handed to its new owner, serialized as an entry record.
struct node_request_move {
    slice entry;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.entry);
    }
};

struct node_request_get_update {
    slice content;
    std::uint64_t expiry = 0;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.content, self.expiry);
    }
};

struct node_request_compare_and_swap {
    slice new_content;
    slice comparand;
    std::uint64_t expiry = 0;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.new_content, self.comparand, self.expiry);
    }
};

struct node_request_remove : no_fields {};

struct node_request_remove_if {
    slice comparand;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.comparand);
    }
};

struct node_request_expires_at {
    std::uint64_t expiry = 0;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.expiry);
    }
};

struct node_request_remove_all : no_fields {};
struct node_request_status : no_fields {};

// The alternative index is the type tag.
using node_message = std::variant<node_reply_content,               // 0
                                  node_reply_none,                  // 1
                                  node_reply_ok,                    // 2
                                  node_reply_error,                 // 3
                                  node_request_get,                 // 4
                                  node_request_prefix_get,          // 5
                                  node_request_get_next,            // 6
                                  node_request_get_previous,        // 7
                                  node_request_get_with_metadata,   // 8
                                  node_request_get_remove,          // 9
                                  node_request_get_range,           // 10
                                  node_request_get_metadata,        // 11
                                  node_request_put,                 // 12
                                  node_request_update,              // 13
                                  node_request_move,                // 14
                                  node_request_get_update,          // 15
                                  node_request_compare_and_swap,    // 16
                                  node_request_remove,              // 17
                                  node_request_remove_if,           // 18
                                  node_request_expires_at,          // 19
                                  node_request_remove_all,          // 20
                                  node_request_status,              // 21
                                  node_request_failed,              // 22
                                  chord::chord_request_migrate,     // 23
                                  chord::chord_request_replicate>;  // 24

// A node_message holding a put request over the caller's bytes.
node_message make_put_request_variant(slice alias, slice content, std::uint64_t expiry);

}  // namespace kel::network

namespace kel::chord {

// Option bits of a carrier request.
namespace carrier_flags {
// The receiving node refuses the request.
constexpr std::uint64_t refuse = 0x01;
// A copy made for a peer: the receiver does not check that the target lies
// in its own interval.
constexpr std::uint64_t skip_interval_check = 0x02;
// Set with 0x02 and 0x10 on every copy forwarded for replication.
constexpr std::uint64_t replica = 0x04;
constexpr std::uint64_t never_replicate = 0x08;
// The alias begins with the reserved prefix and its sender may use it.
constexpr std::uint64_t reserved_alias = 0x10;
// The carried request's content (the new content of a swap) is
// Snappy-compressed; the node keeps this mark with the entry.
constexpr std::uint64_t compressed_content = 0x20;
// The carried request's comparand is Snappy-compressed; it matches only an
// entry whose content carries the same mark.
constexpr std::uint64_t compressed_comparand = 0x40;
}  // namespace carrier_flags

// Bits that the answering node sets in a carrier reply's value, which is
// otherwise the request's second value (0 from every client).
namespace carrier_reply_flags {
// The reply's content is an entry content marked compressed.
constexpr std::uint64_t compressed_content = 0x01;
}  // namespace carrier_reply_flags

// One key-value request on its way to the node that owns its target.
struct chord_carrier_request {
    node_info sender;         // default for a client
    id target;                // the entry's identifier
    std::uint64_t flags = 0;  // carrier_flags
    network::node_message request;
    std::uint32_t generation = 0;    // 1 from a client, +1 per replication hop
    std::uint64_t last_update = 0;   // microseconds since 1970; 0 from a client
    std::uint64_t second_value = 0;  // returned unchanged in the reply's value

    chord_carrier_request() = default;
    chord_carrier_request(const node_info& sender_, const id& target_, std::uint64_t flags_,
                          network::node_message request_, std::uint32_t generation_,
                          std::uint64_t last_update_, std::uint64_t second_value_)
        : sender(sender_),
          target(target_),
          flags(flags_),
          request(std::move(request_)),
          generation(generation_),
          last_update(last_update_),
          second_value(second_value_) {}

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.sender, self.target, self.flags, self.request, self.generation, self.last_update,
                        self.second_value);
    }
};

// The answer to a carrier request.
struct chord_carrier_reply {
    node_info sender;         // the request's sender, unchanged
    std::uint64_t value = 0;  // the request's second value, unchanged
    network::node_message reply;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.sender, self.value, self.reply);
    }
};

struct chord_request_ping : network::no_fields {};
struct chord_request_config : network::no_fields {};

struct chord_request_predecessor_changed {
    node_info node;  // the node that announces itself as predecessor

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.node);
    }
};

struct chord_request_get_successor : network::no_fields {};

// Requests about one identifier; both have this layout.
template <typename Kind>
struct id_request {
    kel::id id;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.id);
    }
};
using chord_request_get_successor_of = id_request<struct successor_of_kind>;
using chord_request_closest_preceding_finger = id_request<struct closest_preceding_finger_kind>;

struct chord_request_get_predecessor : network::no_fields {};

struct chord_request_node_stop {
    std::string reason;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.reason);
    }
};

// A batch of carriers (requests or replies) as one byte view: a varint64
// count, then each carrier's fields without a type tag.
template <typename Kind>
struct batch_record {
    slice batch;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.batch);
    }
};
using chord_carrier_batch_request = batch_record<struct batch_request_kind>;
using chord_carrier_batch_reply = batch_record<struct batch_reply_kind>;

// The alternative index is the type tag.
using chord_message = std::variant<chord_carrier_request,                   // 0
                                   chord_request_ping,                      // 1
                                   chord_request_config,                    // 2
                                   chord_request_predecessor_changed,       // 3
                                   chord_request_get_successor,             // 4
                                   chord_request_get_successor_of,          // 5
                                   chord_request_get_predecessor,           // 6
                                   chord_request_node_stop,                 // 7
                                   chord_request_closest_preceding_finger,  // 8
                                   chord_request_migrate,                   // 9
                                   chord_request_replicate,                 // 10
                                   chord_carrier_batch_request,             // 11
                                   network::node_reply_content,             // 12
                                   network::node_reply_none,                // 13
                                   network::node_reply_ok,                  // 14
                                   boost::system::error_code,               // 15
                                   chord_carrier_reply,                     // 16
                                   arc,                                     // 17
                                   node_info,                               // 18
                                   config::configuration,                   // 19
                                   chord_carrier_batch_reply>;              // 20

constexpr std::size_t error_reply_index = 15;
constexpr std::size_t configuration_reply_index = 19;

chord_message make_error_message(const boost::system::error_code& error);

// The held error of alternative 15; null for another alternative or a null
// message.
const boost::system::error_code* get_error_reply(const chord_message* message);
const config::configuration* get_configuration_reply(const chord_message* message);

// The printable name of the held alternative for log lines: its qualified
// type name, "error" for an error and "info" for a node's information.
const char* message_type_name(const chord_message& message);

}  // namespace kel::chord
