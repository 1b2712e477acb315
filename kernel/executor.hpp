// kel::kernel::executor<P>, the execution step of the statement runner: runs
// each statement on the cache (or hands a range request to the migrator or
// the replicator) and turns the outcome into a result that holds a copy of
// the statement. find_prefix, status, nop and results pass unchanged.
#pragma once

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "kernel/cache.hpp"
#include "kernel/gate.hpp"
#include "kernel/statements.hpp"
#include "network/protocol/frame.hpp"
#include "network/protocol/records.hpp"

#include <functional>

namespace kel::kernel {

// The most identifiers a range listing answers with: 32 bytes each, half a
// reply frame, which leaves room for the carrier around them.
constexpr std::size_t range_reply_limit = network::default_max_frame_size / 2 / 32;

// Where the range requests of peers go; an unset handler answers kernel
// error 4 (not implemented).
struct range_handlers {
    std::function<error_code(const node_info& requester, const chord::interval& range, std::uint64_t last_update)>
        migrate;
    std::function<error_code(const node_info& requester, const chord::interval& range, std::uint64_t last_update)>
        replicate;
};

namespace detail {

template <typename Record, typename Writer>
message_variant serialized(const statement_variant& statement, const Record& record, bool loaded, Writer write) {
    shared_buffer out = make_buffer();
    if (out == nullptr) throw std::bad_alloc();
    if (const error_code error = write(record, *out)) return statement_failed{statement, error};
    return statement_content{statement, std::move(out), loaded};
}

// The bytes of a streaming read: `size` from `offset`, size 0 up to the end.
inline message_variant content_window(const find& s, const network::entry_record& entry, bool loaded) {
    const std::uint64_t length = entry.content->size();
    if (s.offset >= length) return statement_failed{s, make_error_code(kernel_error::out_of_bounds)};
    const std::uint64_t remaining = length - s.offset;
    const std::uint64_t n = (s.size == 0 || s.size > remaining) ? remaining : s.size;
    error_code error;
    const std::uint8_t* first = entry.content->data() + s.offset;
    shared_buffer window = make_buffer(first, first + n, error);
    if (window == nullptr) throw std::bad_alloc();
    return statement_content{s, std::move(window), loaded};
}

}  // namespace detail

template <typename P>
class executor {
public:
    // REQUIRES: the arguments outlive the executor. A range listing of more
    // than `range_reply_limit` identifiers is refused.
    executor(cache<P>& cache, const range_handlers& ranges, std::size_t range_reply_limit = kernel::range_reply_limit)
        : cache_(cache), ranges_(ranges), range_reply_limit_(range_reply_limit) {}

    message_variant operator()(message_variant message) {
        return std::visit([this](auto& m) { return run(m); }, message);
    }

private:
    template <typename T>
    message_variant run(T& passed) {
        return std::move(passed);  // find_prefix, status, nop and the results
    }

    static message_variant outcome(const statement_variant& s, const error_code& error) {
        if (error) return statement_failed{s, error};
        return statement_done{s};
    }
    static message_variant content_outcome(const statement_variant& s, const error_code& error,
                                           marked_content content, bool loaded) {
        if (error) return statement_failed{s, error};
        return statement_content{s, std::move(content.bytes), loaded, content.compressed};
    }
    static marked_content marked(const shared_buffer& bytes, const statement_header& header, std::uint64_t flag) {
        return {bytes, (header.flags & flag) != 0};
    }

    // Removal records (cache.hpp) are shown only to the ring's range work:
    // a peer fetches entries with their metadata and describes keys with
    // the interval check skipped; to anyone else they are absent entries.
    static bool shows_removals(const statement_header& header) {
        return (header.flags & chord::carrier_flags::skip_interval_check) != 0;
    }

    message_variant run(find& s) {
        network::entry_record entry;
        bool loaded = false;
        if (const error_code error = cache_.find(s.id, s.header.time, entry, loaded)) return statement_failed{s, error};
        // A peer fetches a removal record with its metadata; a client finds
        // no entry, with metadata or without.
        if (network::is_removal(entry.metadata) && !(s.with_metadata && shows_removals(s.header))) {
            return statement_failed{s, make_error_code(kernel_error::not_found)};
        }
        if (s.offset == 0 && s.size == 0) {
            if (s.with_metadata) return detail::serialized(s, entry, loaded, serialization::marshal_entry_record);
            return statement_content{s, entry.content, loaded, network::is_compressed(entry.metadata)};
        }
        if (s.with_metadata) {
            log::log(log::log_level::error,
                     boost::format("cannot request metadata for a streaming operation (alias %s)") % s.id.to_string());
            return statement_failed{s, make_error_code(kernel_error::unexpected_value)};
        }
        return detail::content_window(s, entry, loaded);
    }
    message_variant run(find_next& s) { return adjacent(s, &cache<P>::find_next); }
    message_variant run(find_previous& s) { return adjacent(s, &cache<P>::find_previous); }
    template <typename Statement, typename Call>
    message_variant adjacent(const Statement& s, Call call) {
        network::entry_record entry;
        bool loaded = false;
        if (const error_code error = (cache_.*call)(s.id, s.header.time, entry, loaded)) return statement_failed{s, error};
        return detail::serialized(s, entry, loaded, serialization::marshal_entry_record);
    }
    // A listing that would not fit in one reply frame is refused with
    // "message too long": the requester lists the range in parts.
    message_variant run(find_range& s) {
        std::vector<id> ids;
        if (const error_code error = cache_.find_range(s.range, s.header.time, ids, range_reply_limit_ + 1)) {
            return statement_failed{s, error};
        }
        if (ids.size() > range_reply_limit_) {
            log::log(log::log_level::warning,
                     boost::format("find_range: more than %u entries in the range ]%x], refused") % range_reply_limit_ %
                         s.range);
            return statement_failed{s, boost::system::errc::make_error_code(boost::system::errc::message_size)};
        }
        return detail::serialized(s, ids, false, serialization::marshal_id_list);
    }
    message_variant run(find_metadata& s) {
        network::entry_metadata metadata;
        if (const error_code error = cache_.find_metadata(s.id, s.header.time, metadata)) {
            return statement_failed{s, error};
        }
        if (network::is_removal(metadata) && !shows_removals(s.header)) {
            return statement_failed{s, make_error_code(kernel_error::not_found)};
        }
        return detail::serialized(s, metadata, false, serialization::marshal_entry_metadata);
    }
    message_variant run(find_remove& s) {
        marked_content content;
        bool loaded = false;
        const error_code error = cache_.find_remove(s.id, s.header.time, content, loaded);
        return content_outcome(s, error, std::move(content), loaded);
    }
    message_variant run(find_update& s) {
        marked_content previous;
        bool loaded = false;
        const error_code error = cache_.find_update(
            s.id, s.header.time, s.expiry, marked(s.content, s.header, header_flags::compressed_content), previous,
            loaded);
        return content_outcome(s, error, std::move(previous), loaded);
    }
    message_variant run(compare_and_swap& s) {
        marked_content previous;
        bool loaded = false;
        const error_code error = cache_.compare_and_swap(
            s.id, s.header.time, s.expiry, marked(s.new_content, s.header, header_flags::compressed_content),
            marked(s.comparand, s.header, header_flags::compressed_comparand), previous, loaded);
        return content_outcome(s, error, std::move(previous), loaded);
    }
    // A put's copy: the node before ran the put, so a version this node
    // still holds (it came back on an old store, or missed a copy) is older
    // and gives way, as it does to an update's copy.
    message_variant run(put& s) {
        return store(s, s.alias, s.content, s.expiry, s.header.write_copy ? put_flags::update : 0);
    }
    message_variant run(update& s) {
        return store(s, s.alias, s.content, s.expiry,
                     s.header.write_copy ? put_flags::update | put_flags::update_copy : put_flags::update);
    }
    message_variant run(move& s) {
        network::entry_record entry{s.content, s.metadata};
        return outcome(s, cache_.put(s.id, s.header.time, std::move(entry),
                                     with_residency(s, put_flags::update | put_flags::copy), s.header.deferred_write));
    }
    template <typename Statement>
    message_variant store(const Statement& s, const shared_buffer& alias, const shared_buffer& content,
                          std::uint64_t expiry, std::uint64_t flags) {
        const bool compressed = (s.header.flags & header_flags::compressed_content) != 0;
        network::entry_record entry{content,
                                    network::make_entry_metadata(alias, content, s.header.time, expiry, compressed)};
        return outcome(s, cache_.put(s.id, s.header.time, std::move(entry), with_residency(s, flags),
                                     s.header.deferred_write));
    }
    template <typename Statement>
    static std::uint64_t with_residency(const Statement& s, std::uint64_t flags) {
        return (s.header.flags & header_flags::not_resident) ? flags | put_flags::not_resident : flags;
    }
    message_variant run(remove& s) { return outcome(s, cache_.remove(s.id, s.header.time)); }
    message_variant run(remove_if& s) {
        const marked_content comparand = marked(s.comparand, s.header, header_flags::compressed_comparand);
        bool loaded = false;
        const error_code error = cache_.remove_if(s.id, s.header.time, comparand, loaded);
        if (error) return statement_failed{s, error, loaded};
        return statement_done{s, loaded};
    }
    message_variant run(expires_at& s) { return outcome(s, cache_.expires_at(s.id, s.header.time, s.expiry)); }
    message_variant run(remove_all& s) { return outcome(s, cache_.remove_all()); }
    message_variant run(migrate_range& s) {
        if (!ranges_.migrate) return statement_failed{s, make_error_code(kernel_error::not_implemented)};
        return outcome(s, ranges_.migrate(s.header.origin, s.range, s.last_update));
    }
    message_variant run(replicate_range& s) {
        if (!ranges_.replicate) return statement_failed{s, make_error_code(kernel_error::not_implemented)};
        return outcome(s, ranges_.replicate(s.header.origin, s.range, s.last_update));
    }

    cache<P>& cache_;
    const range_handlers& ranges_;
    const std::size_t range_reply_limit_;
};

}  // namespace kel::kernel
