// Batches (kel_run_batch): an array of single-entry operations grouped by the
// node that owns each entry, one exchange per node in ring order, a status
// per operation. Reads hand their contents out through each record's
// `result` as kel_get_buffer does.
//
// Every record's `error` is written. An invalid operation (a type outside
// 0 to 7, fields against the rules of its type, a content or comparand over
// 4 GiB - 1 bytes, a reserved alias on anything but a get) fails the whole
// batch with 24 before anything is sent.
// A failure at one node gives only that node's operations its status; the
// operations of the nodes not reached stay 33. The handle's arcs stand in for
// a ring walk when they close into a ring; a group its node refused as not
// its own, or could not be sent, is sent again once after a refresh.
#pragma once

#include "api/kel_api.h"

#include <cstddef>

namespace kel {
class api_handle;
}  // namespace kel

namespace kel::api {

// Answers the number of operations whose `error` is 0.
// REQUIRES: `operations` holds `count` records.
std::size_t run_batch(api_handle* handle, kel_operation_t* operations, std::size_t count);

// Gives every record's result back to the handle (a null handle, or a
// pointer it does not hold, releases nothing) and clears result and
// result_size.
void release_operation_results(api_handle* handle, kel_operation_t* operations, std::size_t count);

}  // namespace kel::api
