// The outcome of one request and reply exchange with a peer.
#pragma once

#include "core/buffer.hpp"
#include "network/protocol/messages.hpp"

#include <boost/system/error_code.hpp>

namespace kel::network {

// `reply` is set only when `error` is success. Its byte views point into
// `frame`, the buffer that holds the received reply frame, so the holder of
// the result keeps the reply valid; `frame` is empty when no frame arrived.
struct reply_result {
    boost::system::error_code error;
    chord::chord_message reply;
    shared_buffer frame;
};

}  // namespace kel::network
