/*
 * Turns a carried request into one kernel statement on the way in, and the kernel's final message
 * into a node reply on the way out. gate_in visits the request with a converter that has already
 * built the header from the carrier, and the overload chosen puts that header into its result.
 * Failures travel as statement_failed values, so they too end in a reply. results_processor
 * belongs between the two conversions, where it makes a leftover statement a failure before
 * gate_out sees it.
 */
#include "kernel/gate.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "network/protocol/records.hpp"

namespace kel::kernel {
namespace {

using boost::system::error_code;

// The one copy of a request's bytes, in one block with its buffer: contents
// stay in the entry table.
shared_buffer copy_bytes(const slice& bytes, error_code& error) {
    // Reads from the first byte up to one past the last, so three bytes give data() to data() + 3.
    // Failure comes back in `error`, which the caller must test before using the buffer.
    return make_buffer_in_one_block(bytes.data(), bytes.data() + bytes.size(), error);
}

// Visitor for std::visit, which needs an overload for every alternative of the request and the
// same return type from each. A new request type must get its overload here before gate_in
// compiles.
class request_converter {
public:
    request_converter(const chord::chord_carrier_request& carrier, const void* context,
                      std::shared_ptr<deferred_outcome>* deferred_write)
        : target_(carrier.target) {
        header_.origin = carrier.sender;
        header_.context = context;
        header_.deferred_write = deferred_write;
        header_.time = carrier.last_update;
        header_.request_value = carrier.second_value;
        header_.flags = carrier.flags;
        // The flag alone is not enough, since a client can set the same bit to be answered without
        // content. With flags 0x16, generation 2 gives true and generation 1 gives false.
        header_.write_copy = carrier.generation > 1 && (carrier.flags & chord::carrier_flags::replica) != 0;
    }

    message_variant operator()(const network::node_request_get& r) const {
        return find{header_, target_, r.offset, r.size, false};
    }
    message_variant operator()(const network::node_request_get_with_metadata&) const {
        return find{header_, target_, 0, 0, true};
    }
    message_variant operator()(const network::node_request_prefix_get& r) const {
        find_prefix s{header_, nullptr};
        return with_copies(s, {{&s.prefix, &r.prefix}});
    }
    message_variant operator()(const network::node_request_get_next&) const { return keyed_as<find_next>(); }
    message_variant operator()(const network::node_request_get_previous&) const { return keyed_as<find_previous>(); }
    message_variant operator()(const network::node_request_get_remove&) const { return keyed_as<find_remove>(); }
    message_variant operator()(const network::node_request_get_metadata&) const { return keyed_as<find_metadata>(); }
    message_variant operator()(const network::node_request_remove&) const { return keyed_as<remove>(); }
    message_variant operator()(const network::node_request_get_range& r) const {
        return find_range{header_, r.range};
    }
    message_variant operator()(const network::node_request_put& r) const { return write_as<put>(r); }
    message_variant operator()(const network::node_request_update& r) const { return write_as<update>(r); }
    message_variant operator()(const network::node_request_move& r) const;
    message_variant operator()(const network::node_request_get_update& r) const {
        find_update s{header_, target_, nullptr, r.expiry};
        return with_copies(s, {{&s.content, &r.content}});
    }
    message_variant operator()(const network::node_request_compare_and_swap& r) const {
        compare_and_swap s{header_, target_, nullptr, nullptr, r.expiry};
        return with_copies(s, {{&s.new_content, &r.new_content}, {&s.comparand, &r.comparand}});
    }
    message_variant operator()(const network::node_request_remove_if& r) const {
        remove_if s{header_, target_, nullptr};
        return with_copies(s, {{&s.comparand, &r.comparand}});
    }
    message_variant operator()(const network::node_request_expires_at& r) const {
        return expires_at{header_, target_, r.expiry};
    }
    message_variant operator()(const network::node_request_remove_all&) const { return remove_all{{header_}}; }
    message_variant operator()(const network::node_request_status&) const { return status{{header_}}; }
    // The statement carries two times: the request's own last_update here and the carrier's in the
    // header. The same holds for a replicate.
    message_variant operator()(const chord::chord_request_migrate& r) const {
        return migrate_range{{header_, r.range, r.last_update}};
    }
    message_variant operator()(const chord::chord_request_replicate& r) const {
        return replicate_range{{header_, r.range, r.last_update}};
    }

    // Replies and failed requests are not requests.
    message_variant operator()(const network::node_reply_content&) const { return refuse("kel::network::node_reply_content"); }
    message_variant operator()(const network::node_reply_none&) const { return refuse("kel::network::node_reply_none"); }
    message_variant operator()(const network::node_reply_ok&) const { return refuse("kel::network::node_reply_ok"); }
    message_variant operator()(const network::node_reply_error&) const { return refuse("kel::network::node_reply_error"); }
    message_variant operator()(const network::node_request_failed&) const {
        return refuse("kel::network::node_request_failed");
    }

private:
    // One pending copy, borrowed at both ends: `to` is a member of the caller's local statement
    // and `from` belongs to the carrier's request, so it must not outlive the with_copies call.
    struct copy {
        shared_buffer* to;
        const slice* from;
    };

    // Fills the statement's buffers with copies of the request's bytes; when
    // memory runs out the statement fails with generic error 12 instead.
    // The pointers name members of `statement`.
    template <typename Statement>
    static message_variant with_copies(Statement& statement, std::initializer_list<copy> copies) {
        for (const copy& c : copies) {
            error_code error;
            *c.to = copy_bytes(*c.from, error);
            // Stops at the first failure and keeps the buffers already filled: a put whose content
            // cannot be copied still holds its alias.
            if (error) return statement_failed{statement, out_of_memory_error()};
        }
        // `statement` is a reference, so without std::move the result would be built from a copy,
        // with extra reference counts on its buffers.
        return std::move(statement);
    }

    template <typename Statement>
    message_variant keyed_as() const {
        return Statement{{header_, target_}};
    }

    template <typename Statement, typename Request>
    message_variant write_as(const Request& r) const {
        Statement s;  // put, or update which shares its layout
        s.header = header_;
        s.id = target_;
        s.expiry = r.expiry;
        return with_copies(s, {{&s.alias, &r.alias}, {&s.content, &r.content}});
    }

    message_variant refuse(const char* type) const {
        log::log(log::log_level::error,
                 boost::format("unexpected request of type %s at the chord/kernel gate") % (std::string("struct ") + type));
        // There is no statement to fail, so a nop takes its place; it still carries the header,
        // and with it the sender and context.
        return statement_failed{nop{{header_}}, make_error_code(kernel_error::not_implemented)};
    }

    statement_header header_;
    id target_;
};

message_variant request_converter::operator()(const network::node_request_move& r) const {
    move s{header_, target_, nullptr, {}};
    // Tested before parsing, so that an empty entry is reported as invalid_argument and not as a
    // serialization error.
    if (r.entry.empty()) {
        return statement_failed{s, boost::system::errc::make_error_code(boost::system::errc::invalid_argument)};
    }
    serialization::input_window in(r.entry.data(), r.entry.size());
    network::entry_record entry;
    // Whatever was read before an error is moved into the failed statement. Bytes left over after
    // a complete record do not make the move fail.
    if (const error_code error = serialization::unmarshal_entry_record(in, entry)) {
        s.content = std::move(entry.content);
        s.metadata = std::move(entry.metadata);
        return statement_failed{s, error};
    }
    s.content = std::move(entry.content);
    s.metadata = std::move(entry.metadata);
    return s;
}

}  // namespace

message_variant gate_in(const chord::chord_carrier_request& carrier, const void* context,
                        std::shared_ptr<deferred_outcome>* deferred_write) {
    return std::visit(request_converter(carrier, context, deferred_write), carrier.request);
}

message_variant results_processor(message_variant message) {
    if (std::holds_alternative<statement_done>(message) || std::holds_alternative<statement_content>(message) ||
        std::holds_alternative<statement_failed>(message)) {
        return message;
    }
    log::log(log::log_level::error,
             boost::format("unprocessed message of type %s in the kernel results processor") % type_name(message));
    // Without this step gate_out would still answer an error, but unexpected_value in place of
    // not_implemented.
    return statement_failed{to_statement(message), make_error_code(kernel_error::not_implemented)};
}

// Unlike refuse, this uses a default header too, so the failure carries neither the sender nor the
// context of a request.
statement_failed fail_message(const error_code& error) { return statement_failed{nop{}, error}; }

gate_reply gate_out(const message_variant& message) {
    return std::visit(
        [&message](const auto& m) -> gate_reply {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, statement_done>) {
                return {network::node_reply_ok{}, nullptr};
            } else if constexpr (std::is_same_v<T, statement_failed>) {
                return {network::node_reply_error{m.error}, nullptr};
            } else if constexpr (std::is_same_v<T, statement_content>) {
                // Tested before the buffer, so a content result without one still answers ok, with
                // no log line, when the flag is set.
                if (header_of(m.statement).flags & header_flags::no_content_reply) {
                    return {network::node_reply_ok{}, nullptr};
                }
                if (m.content == nullptr) {
                    log::log(log::log_level::error, boost::format("empty result buffers"));
                    return {network::node_reply_error{make_error_code(kernel_error::unexpected_value)}, nullptr};
                }
                const std::uint64_t reply_flags = m.compressed ? chord::carrier_reply_flags::compressed_content : 0;
                // The slice points into the buffer without copying it, so the shared pointer is
                // returned alongside to keep those bytes alive. A buffer of size zero still gives
                // a content reply.
                return {network::node_reply_content{slice(m.content->data(), m.content->size())}, m.content,
                        reply_flags};
            } else {
                log::log(log::log_level::error,
                         boost::format("unknown message of type %s at the kernel gate (out)") % type_name(message));
                return {network::node_reply_error{make_error_code(kernel_error::unexpected_value)}, nullptr};
            }
        },
        message);
}

}  // namespace kel::kernel
