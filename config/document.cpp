/*
 * Converts a configuration to and from a JSON tree, using one list of keys and members per record
 * for both directions. The lists hand each member to a visitor, which either descends into a
 * nested record or passes a plain value to the value conversions. Reading carries the first error
 * back up through the nested calls, and each level adds its key to the path of the failing member.
 * Writing builds a new object at each level and returns it to the level above.
 */
#include "config/document.hpp"

#include "config/json_values.hpp"

#include <type_traits>

namespace kel::config {
namespace {

using boost::system::error_code;
using www::json::structure;
using config::value_from_json;
using config::value_to_json;

// Decides at compile time whether a member is descended into or converted as a single value. A new
// record type must be listed here and given its own `members` overload, or it is handed to the
// value conversions.
template <typename T>
constexpr bool is_record =
    std::is_same_v<T, configuration> || std::is_same_v<T, local> || std::is_same_v<T, global> ||
    std::is_same_v<T, user> || std::is_same_v<T, logger> || std::is_same_v<T, network> ||
    std::is_same_v<T, chord> || std::is_same_v<T, stop_words> || std::is_same_v<T, depot> ||
    std::is_same_v<T, limiter>;

// Each record lists its members once, in declaration order, for reading
// (Record non-const) and writing (Record const) alike.
template <typename Expected, typename Record>
using if_record = std::enable_if_t<std::is_same_v<std::remove_const_t<Record>, Expected>>;

// Section keys are written out like member keys: a type renamed in the code
// never renames a key of the file.
template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<configuration, R> {
    // The visiting order is fixed here, not by the file: an error inside "local" leaves "global"
    // unread even when "global" comes first in the text.
    visit("local", r.local);
    visit("global", r.global);
}

// The return type exists only for the matching record, so these templates of equal shape never
// compete for one call.
template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<local, R> {
    visit("user", r.user);
    visit("logger", r.logger);
    visit("network", r.network);
    visit("chord", r.chord);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<global, R> {
    visit("depot", r.depot);
    visit("limiter", r.limiter);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<user, R> {
    visit("daemon", r.daemon);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<logger, R> {
    visit("log_level", r.log_level);
    visit("flush_interval", r.flush_interval);
    visit("log_files", r.log_files);
    visit("dump_file", r.dump_file);
    visit("log_to_console", r.log_to_console);
    visit("log_to_syslog", r.log_to_syslog);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<network, R> {
    visit("server_sessions", r.server_sessions);
    visit("partitions_count", r.partitions_count);
    visit("idle_timeout", r.idle_timeout);
    visit("client_timeout", r.client_timeout);
    visit("listen_on", r.listen_on);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<chord, R> {
    visit("node_id", r.node_id);
    visit("no_stabilization", r.no_stabilization);
    visit("bootstrapping_peers", r.bootstrapping_peers);
    // A nested record, so a failure inside it is reported as "local.chord.stop_words.crash".
    visit("stop_words", r.stop_words);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<stop_words, R> {
    visit("crash", r.crash);
    visit("terminate", r.terminate);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<depot, R> {
    visit("transient", r.transient);
    visit("sync", r.sync);
    visit("root", r.root);
    visit("replication_factor", r.replication_factor);
    visit("max_bytes", r.max_bytes);
}

template <typename R, typename V>
auto members(R& r, V& visit) -> if_record<limiter, R> {
    visit("max_in_entries_count", r.max_in_entries_count);
    visit("max_bytes", r.max_bytes);
}

// Declared ahead because the reader below calls it for nested records, while its definition
// creates such a reader.
template <typename Record>
error_code read_record(const json_value& json, Record& record, std::string& failed_member);

// Fills each member whose key is present, until the first error, and names
// the member that failed.
struct member_reader {
    // Both references belong to the enclosing `read_record` call, so the reader must not outlive
    // it.
    const structure& object;
    std::string& failed_member;
    error_code result;

    template <typename Member>
    void operator()(const std::string& key, Member&& member) {
        // The member lists cannot be left early, so after an error the remaining visits do nothing
        // and the first error is kept.
        if (result) return;
        const json_value* json = www::json::find_member(object, key);
        if (json == nullptr) return;
        std::string inner;
        // For an lvalue `Member` is deduced as a reference type, which `is_record` would not
        // match; the reference is removed first.
        if constexpr (is_record<std::remove_reference_t<Member>>) {
            result = read_record(*json, member, inner);
        } else {
            result = value_from_json(*json, member);
        }
        // The path grows from the inside out: "listen_on", then "network.listen_on", then
        // "local.network.listen_on". If the section itself is not an object, `inner` stays empty
        // and the key stands alone.
        if (result) failed_member = inner.empty() ? key : key + "." + inner;
    }
};

template <typename Record>
error_code read_record(const json_value& json, Record& record, std::string& failed_member) {
    // Names no member here; the caller adds the section's key, and for the root the path stays
    // empty.
    if (json.index() != json_value::object) return make_error_code(boost::system::errc::invalid_argument);
    member_reader reader{json.get<structure>(), failed_member, {}};
    members(record, reader);
    return reader.result;
}

template <typename Record>
structure write_record(const Record& record);

struct member_writer {
    structure object;

    template <typename Member>
    void operator()(const std::string& key, const Member& member) {
        if constexpr (is_record<Member>) {
            www::json::set_member(object, {key, write_record(member)});
        } else {
            www::json::set_member(object, {key, value_to_json(member)});
        }
    }
};

template <typename Record>
structure write_record(const Record& record) {
    member_writer writer;
    members(record, writer);
    // A member of a local object is not moved implicitly on return, so the move is spelled out to
    // avoid copying the tree.
    return std::move(writer.object);
}

}  // namespace

www::json::value to_json(const configuration& source) { return write_record(source); }

error_code from_json(const www::json::value& document, configuration& target, std::string* failed_member) {
    std::string failed;
    const error_code error = read_record(document, target, failed);
    // Also runs on success, when it empties the caller's string.
    if (failed_member != nullptr) *failed_member = failed;
    return error;
}

}  // namespace kel::config
