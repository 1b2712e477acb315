// Iterators over every entry of the cluster (kel_iterator_*). A forward walk
// starts at the node whose range wraps through zero (the lowest identifier)
// and goes on in increasing node order, each node's entries in increasing
// identifier order; a backward walk is its mirror image. A node shows only
// the entries it owns, so copies that replicas hold are skipped. Contents
// are shown as they were written: one the library sent compressed (its
// entry carries the compression mark) is expanded; a marked content that
// does not expand fails the step with 19.
//
// The iterator's state belongs to the library from begin (or copy) until
// close; the library keeps the states it handed out, so a record naming any
// other state is refused rather than read. The view fields of a record point
// into its state and stay valid until the next call on the iterator.
//
// REQUIRES: the record's pointer arguments are not null (the exports test
// them); one thread at a time per iterator.
#pragma once

#include "api/kel_api.h"

namespace kel::api {

// Creates a state on the first (forward) or last entry of the cluster and
// fills `record`, whatever the outcome (no state after a failure). 8 on an
// empty cluster, 28 for an invalid handle, 27 when it knows no node, 18 when
// the ring's last node has no valid arc.
int iterator_begin(kel_handle_t handle, kel_const_iterator_t& record, bool forward);

// Moves one entry on (forward) or back; the view is refilled. 8 at the end of
// the walk (the state stays until closed), 28 for an invalid handle, a state
// of another handle 24 forward and 31 backward.
int iterator_step(kel_const_iterator_t& record, bool forward);

// Frees the state and clears every field but content_size, also after its
// handle was closed. 28 for an invalid handle that the state does not belong
// to, 24 for a state of another handle.
int iterator_close(kel_const_iterator_t& record);

// A new state equal to the source's, in `copy` (cleared first). 31 when the
// source names no state the library handed out.
int iterator_copy(const kel_const_iterator_t* source, kel_const_iterator_t& copy);

}  // namespace kel::api
