/*
 * Turns a received frame into a session_reply, and turns a decoding error or a standard exception
 * into an error message in the same place, so the caller goes on in one way whether or not the
 * frame could be read.
 */
#include "network/server/protocol_entry.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/fault_handler.hpp"
#include "network/protocol/frame.hpp"

#include <new>

namespace kel::network {

session_reply unmarshal_request(process* session, serialization::input_window frame) {
    const sys::seh_translator_guard guard;
    try {
        session_reply exchange{session, {}};
        if (auto ec = unmarshal_frame(frame, exchange.message)) {
            log::log(log::log_level::error, boost::format("could not unmarshal: %s") % ec.message());
            // Replaces whatever the failed decoding left in the message.
            exchange.message = chord::make_error_message(ec);
        }
        return exchange;
    } catch (const std::bad_alloc& e) {
        // This handler has to stand before the one for std::exception, the base class of
        // bad_alloc, which would otherwise take memory failures too.
        log::log(log::log_level::panic, boost::format("memory allocation failed at the network entry point: %s") %
                                            e.what());
        return {session, chord::make_error_message(out_of_memory_error())};
    } catch (const std::exception& e) {
        log::log(log::log_level::error,
                 boost::format("an error occurred at the network entry point: %s") % e.what());
        return {session, chord::make_error_message(make_error_code(network_error::entry_point_failure))};
    }
}

}  // namespace kel::network
