/*
 * Turns what a node reports into JSON text held by the handle. The three calls share one path:
 * test the handle, ping the address to learn the node's arc, gather the data, build the text,
 * register the buffer and only then write the out arguments. Topology needs nothing beyond the
 * ping, whereas status and configuration send a second request to the node identity the ping
 * returned. A step that fails returns its status at once.
 */
#include "api/node_documents.hpp"

#include "config/file.hpp"
#include "config/json/generator.hpp"
#include "config/json_values.hpp"
#include "core/api_status.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "network/handle/api_handle.hpp"
#include "network/protocol/records.hpp"

#include <string>

namespace kel::api {

namespace {

using config::value_to_json;
using www::json::collection;
using www::json::structure;
using www::json::value;

// Builds the same seven members for each single statement and for the overall totals, so a member
// added here shows up in all ten places.
value counters(const kernel::statement& s) {
    return structure{{"count", value_to_json(s.count)},         {"successes", value_to_json(s.successes)},
                     {"failures", value_to_json(s.failures)},   {"pageins", value_to_json(s.pageins)},
                     {"evictions", value_to_json(s.evictions)}, {"in_bytes", value_to_json(s.in_bytes)},
                     {"out_bytes", value_to_json(s.out_bytes)}};
}

value used_and_total(const kel::node_status::used_and_total& u) {
    return structure{{"used", value_to_json(u.used)}, {"total", value_to_json(u.total)}};
}

value count_and_size(const kernel::count_and_size& c) {
    return structure{{"count", value_to_json(c.count)}, {"size", value_to_json(c.size)}};
}

// Member names here are what callers parse. The braces in std::uint32_t{...} forbid narrowing, so
// a field made wider than 32 bits stops compiling instead of being cut.
value status_document(const kel::node_status& s) {
    const network::partitions_status& p = s.network.partitions;
    const kernel::statistics_map& o = s.operations;
    return structure{
        {"memory", structure{{"vm", used_and_total(s.memory.vm)}, {"physmem", used_and_total(s.memory.physmem)}}},
        {"cpu_times", structure{{"idle", value_to_json(s.cpu.idle)},
                                {"system", value_to_json(s.cpu.system)},
                                {"user", value_to_json(s.cpu.user)}}},
        {"disk_usage", structure{{"free", value_to_json(s.disk.free)}, {"total", value_to_json(s.disk.total)}}},
        {"network",
         structure{{"listening_address", value_to_json(s.network.listening_address)},
                   {"listening_port", value_to_json(std::uint32_t{s.network.listening_port})},
                   {"partitions", structure{{"count", value_to_json(std::uint32_t{p.count})},
                                            {"max_sessions", value_to_json(p.max_sessions)},
                                            {"available_sessions", value_to_json(p.available_sessions)}}}}},
        {"node_id", value_to_json(s.node_id)},
        {"operating_system", value_to_json(s.operating_system)},
        {"hardware_concurrency", value_to_json(std::uint32_t{s.hardware_concurrency})},
        {"timestamp", value_to_json(s.timestamp)},
        {"startup", value_to_json(s.startup)},
        {"engine_version", value_to_json(s.engine_version)},
        {"engine_build_date", value_to_json(s.engine_build_date)},
        {"entries", structure{{"resident", count_and_size(s.entries.resident)},
                              {"persisted", count_and_size(s.entries.persisted)}}},
        {"operations", structure{{"find", counters(o.find)},
                                 {"find_remove", counters(o.find_remove)},
                                 {"put", counters(o.put)},
                                 {"update", counters(o.update)},
                                 {"find_update", counters(o.find_update)},
                                 {"compare_and_swap", counters(o.compare_and_swap)},
                                 {"remove", counters(o.remove)},
                                 {"remove_if", counters(o.remove_if)},
                                 {"remove_all", counters(o.remove_all)}}},
        {"overall", counters(s.overall)}};
}

value node_reference(const node_info& node) {
    return structure{{"reference", value_to_json(node.id)}, {"endpoint", value_to_json(node.endpoint)}};
}

// On a ring of one node all three references are equal, since the node is its own neighbour.
value topology_document(const chord::arc& arc) {
    return structure{{"predecessor", node_reference(arc.predecessor)},
                     {"center", node_reference(arc.self)},
                     {"successor", node_reference(arc.successor)}};
}

// Hands `text` and a terminating zero out in a handle-owned buffer.
int hand_out_text(api_handle& handle, const std::string& text, const char** out, std::size_t* size) {
    boost::system::error_code error;
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.c_str());
    // c_str() guarantees a zero at index size(), so the range takes it in: the text {} has size 2
    // and yields a 3-byte buffer, with 3 reported.
    shared_buffer bytes = make_buffer(first, first + text.size() + 1, error);
    // Tested before the error code, so a missing buffer answers 3 whatever the code holds.
    if (bytes == nullptr) return status_out_of_memory;
    if (error) return error_to_api_status(error);
    // Registers the buffer under its first byte's address, the same pointer the caller later gives
    // to kel_free_buffer. The out arguments are written after this, so a refusal does not hand out
    // a pointer the handle does not own.
    if (const auto refused = handle.buffers().associate(bytes->data(), bytes)) return error_to_api_status(refused);
    *out = reinterpret_cast<const char*>(bytes->data());
    *size = text.size() + 1;
    return status_ok;
}

int hand_out_document(api_handle& handle, const value& document, const char** out, std::size_t* size) {
    boost::system::error_code error;
    const std::string text = www::json::generate(document, error);
    if (error) return error_to_api_status(error);
    return hand_out_text(handle, text, out, size);
}

// Resolves the node's address and asks it for its arc.
int reach(api_handle& handle, const kel_remote_node_t& node, chord::arc& arc) {
    // Only the endpoint is filled in, because the caller knows an address and not an identifier;
    // the node's own identifier comes back in arc.self.
    node_info contact;
    if (const auto error = network::resolve_endpoint(node.address, node.port, contact.endpoint)) {
        return error_to_api_status(error);
    }
    api_handle::endpoint local;
    return handle.ping_node(contact, arc, local);
}

// The returned function writes through a reference to `status`, so it must not be called after
// that object is gone; node_status keeps its snapshot alive across the request.
api_handle::reply_interpreter status_reply(kel::node_status& status) {
    return [&status](const shared_buffer&, const network::node_message& reply, std::uint64_t) -> int {
        if (const auto* content = std::get_if<network::node_reply_content>(&reply)) {
            serialization::input_window in(content->content.data(), content->content.size());
            // A content that does not unmarshal gives a non-zero status, which stops node_status
            // before it reads the snapshot.
            return error_to_api_status(serialization::unmarshal_node_status(in, status));
        }
        if (const auto* error = std::get_if<network::node_reply_error>(&reply)) {
            return error_to_api_status(error->error);
        }
        return status_unexpected_reply;
    };
}

}  // namespace

int node_status(api_handle* handle, const kel_remote_node_t& node, const char** text, std::size_t* size) {
    // Comes first because the handle arrives as a pointer that may be null and is dereferenced
    // from here on.
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    chord::arc arc;
    if (const int status = reach(*handle, node, arc)) return status;
    kel::node_status snapshot;
    const network::node_message request(std::in_place_type<network::node_request_status>);
    // Uses the identity from the ping, since the caller's record holds an address alone. The
    // snapshot is read only after this returns 0.
    if (const int status = handle->send_numbered(arc.self, arc.self.id, request, 0, 0, status_reply(snapshot))) {
        return status;
    }
    return hand_out_document(*handle, status_document(snapshot), text, size);
}

int node_config(api_handle* handle, const kel_remote_node_t& node, const char** text, std::size_t* size) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    chord::arc arc;
    if (const int status = reach(*handle, node, arc)) return status;
    config::configuration configuration;
    if (const int status = handle->fetch_configuration(arc.self, configuration)) return status;
    // config::to_json_text already yields text, so this skips hand_out_document and its generator
    // step.
    return hand_out_text(*handle, config::to_json_text(configuration), text, size);
}

int node_topology(api_handle* handle, const kel_remote_node_t& node, const char** text, std::size_t* size) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    chord::arc arc;
    if (const int status = reach(*handle, node, arc)) return status;
    // The arc from the ping is the whole document, so no second request is sent.
    return hand_out_document(*handle, topology_document(arc), text, size);
}

}  // namespace kel::api
