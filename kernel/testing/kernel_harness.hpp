// For tests and benchmarks: a kernel of either persistence flavour over a
// fresh depot directory, and carrier requests addressed to an alias.
#pragma once

#include "chord/replication.hpp"
#include "config/configuration.hpp"
#include "core/errors.hpp"
#include "core/id.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "kernel/mcp.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "kernel/testing/entries.hpp"
#include "network/protocol/messages.hpp"

#include <memory>
#include <string>

namespace kel::testing {

struct kernel_limits {
    std::uint64_t max_entries = 100000;
    std::uint64_t max_bytes = 1ull << 30;
    std::uint64_t depot_bytes = 0;  // 0: no disk limit
};

// The alias with its terminating zero, as requests carry it.
inline slice alias_bytes(const std::string& alias) { return slice(alias.c_str(), alias.size() + 1); }

template <typename P>
class kernel_harness {
public:
    explicit kernel_harness(kernel_limits limits = {}) {
        configuration_.global.depot.root = directory_.path() / "db";
        configuration_.global.depot.max_bytes = limits.depot_bytes;
        configuration_.global.limiter.max_in_entries_count = limits.max_entries;
        configuration_.global.limiter.max_bytes = limits.max_bytes;
        start();
    }

    void restart() {
        kernel_.reset();
        start();
    }
    // A restart on the same store under other limits.
    void restart(const kernel_limits& limits) {
        kernel_.reset();
        configuration_.global.limiter.max_in_entries_count = limits.max_entries;
        configuration_.global.limiter.max_bytes = limits.max_bytes;
        configuration_.global.depot.max_bytes = limits.depot_bytes;
        start();
    }

    kernel::mcp<P>& kernel() { return *kernel_; }
    const boost::filesystem::path& store_path() const { return configuration_.global.depot.root; }
    kernel::cache<P>& cache() { return kernel_->entries(); }

    // Runs `request` for `alias` at time `now` and returns the reply; content
    // replies are copied into `content`. With `deferred_write`, a write may
    // return before it is stored (kernel::mcp::execute).
    network::node_message request(const std::string& alias, network::node_message request, std::uint64_t now,
                                  std::uint64_t flags = 0, std::string* content = nullptr,
                                  std::shared_ptr<deferred_outcome>* deferred_write = nullptr) {
        chord::chord_carrier_request carrier(node_info{}, id_of(alias), flags, std::move(request), 1, now, 0);
        kernel::gate_reply r = kernel_->execute(carrier, nullptr, deferred_write);
        if (const auto* c = std::get_if<network::node_reply_content>(&r.reply); c != nullptr && content != nullptr) {
            *content = c->content.to_string();
        }
        return r.reply;
    }
    // `request` for `alias`, a client's write run at `now` by the node
    // before this one in the chain, as that node forwards its copy.
    network::node_message write_copy(const std::string& alias, network::node_message request, std::uint64_t now) {
        const chord::chord_carrier_request written(node_info{}, id_of(alias), 0, std::move(request), 1, now, 0);
        return kernel_->execute(chord::make_replica_request(chord::arc{}, written), nullptr).reply;
    }

private:
    void start() {
        kernel_ = std::make_unique<kernel::mcp<P>>(configuration_);
        if (kernel_->run()) throw std::runtime_error("the kernel did not start");
    }

    scoped_test_directory directory_;
    config::configuration configuration_;
    std::unique_ptr<kernel::mcp<P>> kernel_;
};

}  // namespace kel::testing
