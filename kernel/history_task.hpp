// kel::kernel::history_task, the task of the scheduled service "history"
// (every 300 seconds, persistent nodes only): it stores one statistics
// snapshot of the node in the cluster, through a client handle of its own,
// exactly as a client would. The entry's alias names the node and the time
// of the store, "kel.statistics.<node id>.<YYYY-MM-DDTHH:MM:SSZ>"; it has no
// expiry and holds the snapshot in the encoding of the status reply.
//
// The snapshot source may run after the node's network server has stopped
// (the server stops before the kernel), so it must answer from a stopped
// server too. A run whose node cannot be reached logs and returns; each put
// is bounded by the handle's request time-out, so a stop never waits longer.
#pragma once

#include "config/configuration.hpp"
#include "core/buffer.hpp"
#include "network/handle/api_handle.hpp"
#include "network/protocol/node_status.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kel::kernel {

// The snapshot in the status reply's encoding, in a new buffer of the exact
// length. The buffer is null when none could be made (not_enough_memory).
boost::system::error_code encode_snapshot(const node_status& snapshot, shared_buffer& encoded);

// The client side of the history: a handle connected to the node's own
// listening endpoint, on first use. Used by one thread at a time.
class history_engine {
public:
    static constexpr std::chrono::seconds request_timeout{5};

    // REQUIRES: `configuration` outlives the engine.
    explicit history_engine(const config::local& configuration);
    history_engine(const history_engine&) = delete;
    history_engine& operator=(const history_engine&) = delete;

    // Connects the handle unless it was connected once already; a failure
    // is logged and the next call tries again.
    void connect();

    // Stores `snapshot` under alias_for(ticks) without expiry; logs and
    // returns the client status of the put (0 on success).
    int store(std::int64_t ticks, const shared_buffer& snapshot);

    // alias_prefix() followed by the UTC time of `ticks` (100-ns ticks since
    // 1970) to the second, as "2015-02-06T15:54:26Z".
    std::string alias_for(std::int64_t ticks) const;

    // "kel.statistics." + the node identifier's text form + ".".
    const std::string& alias_prefix() const noexcept { return alias_prefix_; }

private:
    const config::local& configuration_;
    const std::string alias_prefix_;
    std::unique_ptr<api_handle> handle_;  // made by the first connect: a node that never stores starts no broker
    bool connected_ = false;
};

class history_task {
public:
    static constexpr std::chrono::seconds interval{300};

    using snapshot_source = std::function<node_status()>;

    // REQUIRES: `configuration` outlives the task; `snapshot` is callable.
    history_task(const config::local& configuration, snapshot_source snapshot);

    // Takes, encodes and stores one snapshot. What the snapshot source
    // throws leaves the call.
    void execute();

    const history_engine& engine() const noexcept { return engine_; }

private:
    snapshot_source snapshot_;
    history_engine engine_;
};

}  // namespace kel::kernel
