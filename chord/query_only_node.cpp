/*
 * Refuses with an error reply any request addressed to the asking node itself, and reads a peer's
 * configuration through one typed request and its reply.
 */
#include "chord/query_only_node.hpp"

#include "core/sys/demangle.hpp"
#include "core/errors.hpp"

namespace kel::chord {

chord_message query_only_node::answer_locally(chord_message request) {
    // The visitor receives the alternative held, so the log names that type and not the variant's.
    const std::string name = std::visit(
        [](const auto& alternative) { return sys::readable_type_name(typeid(alternative).name()); }, request);
    log::log(log::log_level::error, boost::format("local request of type %s for query only node is not supported") % name);
    return make_error_message(make_error_code(chord_error::not_implemented));
}

boost::system::error_code fetch_remote_config(query_only_node& asker, const node_info& peer,
                                              config::configuration& out) {
    return request_reply(asker, peer, chord_request_config{}, out);
}

}  // namespace kel::chord
