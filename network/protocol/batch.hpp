// The body of a batch: a varint64 count, then each carrier request (or
// carrier reply) with its fields in wire order and no type tag.
//
// A batch travels as a byte view (chord_carrier_batch_request/_reply); its
// carriers are decoded only where a stage needs them, and their own byte
// views point into the body. A marshalled body is one contiguous buffer.
#pragma once

#include "core/buffer.hpp"
#include "network/protocol/messages.hpp"

#include <boost/system/error_code.hpp>

#include <vector>

namespace kel::chord {

// Generic error 22 for a null or empty view; serialization errors for a body
// that is cut short or announces more carriers than its bytes can hold. On
// error `carriers` is left empty.
boost::system::error_code unmarshal_batch(slice body, std::vector<chord_carrier_request>& carriers);
boost::system::error_code unmarshal_batch(slice body, std::vector<chord_carrier_reply>& carriers);

// Writes the body into `destination`, resized to its exact length. Fails
// only when memory runs out (generic error 12), leaving the buffer as it was.
boost::system::error_code marshal_batch(const std::vector<chord_carrier_request>& carriers,
                                        buffer<scalable_allocator>& destination);
boost::system::error_code marshal_batch(const std::vector<chord_carrier_reply>& carriers,
                                        buffer<scalable_allocator>& destination);

}  // namespace kel::chord
