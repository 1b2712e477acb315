// The handle's links to the cluster rather than to entries: connecting
// through several nodes, options, and asking a node to stop.
#pragma once

#include "api/kel_api.h"

#include <cstddef>

namespace kel {
class api_handle;
}  // namespace kel

namespace kel::api {

// Connects through each record in turn, writing each record's status; the
// nodes that connected (each endpoint once) become the handle's node list,
// which is empty when none did. Answers the number of distinct nodes.
// REQUIRES: a valid handle, 1 to 100 records.
std::size_t multi_connect(api_handle& handle, kel_remote_node_t* nodes, std::size_t count);

// Gives every record `status` (no handle to connect through).
void fail_all_endpoints(kel_remote_node_t* nodes, std::size_t count, kel_error_t status);

// `milliseconds` rounded up to whole seconds becomes the time-out of the
// handle's requests from now on (0: none). 28 for an invalid handle, 24 for
// a negative time-out.
int set_timeout_option(api_handle* handle, int milliseconds);

// Registers `callback` for every message of the library, whichever handle
// authorises it. 28 for an invalid handle, 24 for a null callback.
int add_log_callback(api_handle* handle, kel_log_callback callback);

// Asks the node at that address to stop, giving `reason`; needs no
// connection. 28 for an invalid handle, 16 for a reply other than ok.
int stop_node(api_handle* handle, const kel_remote_node_t& node, const char* reason);

}  // namespace kel::api
