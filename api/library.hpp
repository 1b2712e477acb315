// The client library's life cycle and its handles.
//
// The first kel_open starts the library's logger (every level, no outputs
// until a program registers a log callback). Handles are known to the library
// through a registry of live handles: a pointer that kel_open did not return,
// or that kel_close has released, is never read, so it answers "The handle is
// invalid." whatever its storage holds now.
#pragma once

#include "api/kel_api.h"

namespace kel {
class api_handle;
}  // namespace kel

namespace kel::api {

// Runs the one-time initialisation, then makes a handle with a request
// time-out of 60 seconds and stores it in `out`. 4 for a protocol other than
// kel_p_tcp and 3 when no memory can be had, `out` untouched.
kel_error_t create_handle(kel_protocol_t protocol, kel_handle_t& out);

// Destroys a live handle (every buffer it handed out goes with it), logs and
// writes out the log. A null or unknown handle is ignored. Always 0.
kel_error_t destroy_handle(kel_handle_t handle);

// The handle behind a pointer kel_open returned and kel_close has not
// released yet; null for any other pointer (the handle methods answer 28).
api_handle* live_handle(kel_handle_t handle);

// Shuts the logger down, writing what is queued. Handles stay usable.
void uninitialize();

}  // namespace kel::api
