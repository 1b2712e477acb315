// The node documents (kel_node_status, kel_node_config, kel_node_topology):
// one node, named by address and port, describes itself as a JSON text (the
// project's generator, members sorted by key). The text and its terminating
// zero are handed out in a handle-owned buffer; the size counts the zero.
//
// Each answers 28 for an invalid handle and a mapped status when the node
// cannot be resolved or reached; on any failure the out arguments are left
// untouched and nothing stays registered. The handle need not be connected.
#pragma once

#include "api/kel_api.h"

#include <cstddef>

namespace kel {
class api_handle;
}  // namespace kel

namespace kel::api {

// Memory, processor times, disk, network, entries and statement counters.
// 19 when the reply is not the numbered carrier reply, 16 for an unexpected
// carried reply.
int node_status(api_handle* handle, const kel_remote_node_t& node, const char** text, std::size_t* size);

// The ring's configuration as the node holds it, in the configuration file's
// form. 19 when the node does not answer with a configuration.
int node_config(api_handle* handle, const kel_remote_node_t& node, const char** text, std::size_t* size);

// The node's predecessor, itself and its successor.
int node_topology(api_handle* handle, const kel_remote_node_t& node, const char** text, std::size_t* size);

}  // namespace kel::api
