/*
 * Takes a status snapshot of the node, encodes it and puts it into the cluster through a client
 * handle connected to the node's own listening endpoint. A run encodes first, and only a good
 * encoding reaches the store step, which connects if needed, builds the alias from the time and
 * puts the bytes. Failures to encode, connect or put are logged, and the run hands no status to
 * its caller.
 */
#include "kernel/history_task.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/clock.hpp"
#include "core/text_format.hpp"
#include "kernel/history_alias.hpp"
#include "network/protocol/records.hpp"

#include <utility>

namespace kel::kernel {

using boost::system::error_code;

error_code encode_snapshot(const node_status& snapshot, shared_buffer& encoded) {
    encoded = make_buffer();
    if (encoded == nullptr) return out_of_memory_error();
    return serialization::marshal_node_status(snapshot, *encoded);
}

history_engine::history_engine(const config::local& configuration)
    : configuration_(configuration),
      alias_prefix_(std::string(history_alias_prefix) + configuration.chord.node_id.to_string() + ".") {}

void history_engine::connect() {
    if (connected_) return;
    // The handle is kept after a failed attempt, so a later call repeats only the connect.
    if (!handle_) handle_ = std::make_unique<api_handle>(request_timeout);
    const auto& node = configuration_.network.listen_on;
    const int status = handle_->connect(node.address().to_string().c_str(), node.port());
    if (status == 0) {
        // Nothing here clears this again: after one success, later calls return at the top, even
        // when a put has failed since.
        connected_ = true;
        return;
    }
    log::log(log::log_level::error, boost::format("history engine cannot connect to the node: error code %d") % status);
}

std::string history_engine::alias_for(std::int64_t ticks) const {
    return alias_prefix_ + text::format_utc_time(ticks);
}

int history_engine::store(std::int64_t ticks, const shared_buffer& snapshot) {
    // A failed connect is not reported back, so the put below still runs and its status adds a
    // second error line.
    connect();
    const std::string alias = alias_for(ticks);
    const int status = handle_->put(alias.c_str(), snapshot->data(), snapshot->size(), 0, true);
    if (status != 0) {
        log::log(log::log_level::error,
                 boost::format("could not store a statistics snapshot %s: error code %d") % alias % status);
    } else {
        log::log(log::log_level::detailed,
                 boost::format("successfully stored statistics snapshot %s of %d bytes") % alias % snapshot->size());
    }
    return status;
}

history_task::history_task(const config::local& configuration, snapshot_source snapshot)
    : snapshot_(std::move(snapshot)), engine_(configuration) {}

void history_task::execute() {
    shared_buffer encoded;
    if (const error_code error = encode_snapshot(snapshot_(), encoded)) {
        log::log(log::log_level::error, boost::format("could not get the statistics snapshot: %s") % error.message());
        return;
    }
    // The clock is read after the encoding, so the alias names the time of the store, not of the
    // snapshot.
    engine_.store(static_cast<std::int64_t>(sys::utc_now()), encoded);
}

}  // namespace kel::kernel
