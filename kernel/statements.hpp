// Kernel statements and the messages that carry them through the kernel.
//
// Every key-value request a node serves becomes a statement: a plain record
// naming one operation on the entry cache with its arguments. Statements live
// in kel::kernel::statement_variant; on their way through the kernel they and
// their results travel in kel::kernel::message_variant, which orders the
// statements the other way round and adds the three result records. Code
// that moves a statement from one union to the other converts by type, never
// by index. Neither union is ever written to the wire or to disk.
//
// Byte strings (alias, content, comparand, prefix) are shared buffers:
// copying a statement or a result shares them and copies no byte.
#pragma once

#include "core/buffer.hpp"
#include "core/deferred_outcome.hpp"
#include "core/id.hpp"
#include "core/interval.hpp"
#include "core/node_info.hpp"
#include "network/protocol/entry.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace kel::kernel {

// Taken from the carrier request that brought the statement. A default header
// (zero identifier, unspecified endpoint, numbers 0) names no request.
struct statement_header {
    node_info origin;               // the carrier's sender
    const void* context = nullptr;  // the reply context (session) that received the request; never dereferenced here
    std::uint64_t time = 0;         // the "now" of every expiry decision; 0 expires nothing
    std::uint64_t request_value = 0;
    std::uint64_t flags = 0;  // the carrier's flag word
    // A write's copy from the node before this one in the chain, which ran
    // the write: flag 0x4 on a carrier of generation 2 or more.
    bool write_copy = false;
    // Where a put may leave its store write to go on without the statement
    // (cache::put); null where the caller answers only once all is written.
    std::shared_ptr<deferred_outcome>* deferred_write = nullptr;
};

// Layout families; each statement below is a distinct type of one of them.
struct header_only {
    statement_header header;
};
struct keyed {
    statement_header header;
    kel::id id;
};
struct ranged {
    statement_header header;
    chord::interval range;
    std::uint64_t last_update = 0;
};

struct nop : header_only {};
struct remove_all : header_only {};
// Answered by the runner's statistics step with the node's marshalled status.
struct status : header_only {};

struct find_next : keyed {};
struct find_previous : keyed {};
struct find_metadata : keyed {};
struct find_remove : keyed {};
struct remove : keyed {};

// Offset and size 0 read the whole content (with the metadata when asked);
// otherwise `size` bytes from `offset`, size 0 meaning up to the end.
struct find {
    statement_header header;
    kel::id id;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool with_metadata = false;
};

// The entries of ]begin; end], wrapping, the whole ring when begin == end.
struct find_range {
    statement_header header;
    chord::interval range;
};

struct find_prefix {
    statement_header header;
    shared_buffer prefix;
};

// Hand ]begin; end] over to `origin`, or copy it from `origin`.
struct migrate_range : ranged {};
struct replicate_range : ranged {};

// Put creates an entry, update creates or replaces one. The alias includes
// its terminating zero; expiry 0 never expires.
struct put {
    statement_header header;
    kel::id id;
    shared_buffer alias;
    shared_buffer content;
    std::uint64_t expiry = 0;
};
struct update : put {};

// A complete entry as another node sent it.
struct move {
    statement_header header;
    kel::id id;
    shared_buffer content;
    network::entry_metadata metadata;
};

struct find_update {
    statement_header header;
    kel::id id;
    shared_buffer content;
    std::uint64_t expiry = 0;
};

struct compare_and_swap {
    statement_header header;
    kel::id id;
    shared_buffer new_content;
    shared_buffer comparand;
    std::uint64_t expiry = 0;
};

struct remove_if {
    statement_header header;
    kel::id id;
    shared_buffer comparand;
};

struct expires_at {
    statement_header header;
    kel::id id;
    std::uint64_t expiry = 0;
};

// A default statement_variant holds a nop with a default header.
using statement_variant = std::variant<nop,               // 0
                                       find,              // 1
                                       find_next,         // 2
                                       find_previous,     // 3
                                       find_range,        // 4
                                       find_prefix,       // 5
                                       migrate_range,     // 6
                                       replicate_range,   // 7
                                       find_metadata,     // 8
                                       put,               // 9
                                       update,            // 10
                                       move,              // 11
                                       find_update,       // 12
                                       find_remove,       // 13
                                       compare_and_swap,  // 14
                                       remove,            // 15
                                       remove_if,         // 16
                                       expires_at,        // 17
                                       remove_all,        // 18
                                       status>;           // 19

// In each result, `loaded` tells that an entry's content had to be read
// from the persistence to run the statement (it is resident since).

// The statement completed and returns nothing.
struct statement_done {
    statement_variant statement;
    bool loaded = false;
};

// The statement completed and returns `content`; `compressed` tells that
// `content` is an entry content marked compressed.
struct statement_content {
    statement_variant statement;
    shared_buffer content;
    bool loaded = false;
    bool compressed = false;
};

struct statement_failed {
    statement_variant statement;
    boost::system::error_code error;
    bool loaded = false;
};

using message_variant = std::variant<status,             // 0
                                     remove_all,         // 1
                                     expires_at,         // 2
                                     remove_if,          // 3
                                     remove,             // 4
                                     compare_and_swap,   // 5
                                     find_remove,        // 6
                                     find_update,        // 7
                                     move,               // 8
                                     update,             // 9
                                     put,                // 10
                                     find_metadata,      // 11
                                     replicate_range,    // 12
                                     migrate_range,      // 13
                                     find_prefix,        // 14
                                     find_range,         // 15
                                     find_previous,      // 16
                                     find_next,          // 17
                                     find,               // 18
                                     nop,                // 19
                                     statement_done,     // 20
                                     statement_content,  // 21
                                     statement_failed>;  // 22

template <typename T>
inline constexpr bool is_result_v = std::is_same_v<T, statement_done> || std::is_same_v<T, statement_content> ||
                                    std::is_same_v<T, statement_failed>;

// The same statement in the other union.
message_variant to_message(const statement_variant& statement);
statement_variant to_statement(const message_variant& message);  // REQUIRES: message holds a statement

// The header of the held statement, or of the statement a result holds.
const statement_header& header_of(const statement_variant& statement) noexcept;
const statement_header& header_of(const message_variant& message) noexcept;

// "struct kel::kernel::find" and the like, for log lines.
std::string type_name(const statement_variant& statement);
std::string type_name(const message_variant& message);

}  // namespace kel::kernel
