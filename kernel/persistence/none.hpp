// kel::persistence::none, the policy of a transient node: the same interface
// as key_value (key_value.hpp), keeping no record. Writes and removals
// succeed, reads find nothing (persistence error 1), and no file is ever
// created. It keeps only the order of the stored keys, so that next_key and
// previous_key walk a transient cache as they walk a store (key_order.hpp:
// about 36 to 39 bytes per entry, and stores of different keys rarely wait for one
// another).
//
// Concurrency: every call may run on any thread.
#pragma once

#include "config/configuration.hpp"
#include "core/buffer.hpp"
#include "core/id.hpp"
#include "core/service.hpp"
#include "kernel/persistence/key_order.hpp"
#include "network/protocol/entry.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace kel::persistence {

class none : public service<none> {
public:
    static constexpr bool persistent = false;

    explicit none(const config::depot&) : service<none>("transient persistence") {}
    ~none() { stop(); }

    using error_code = boost::system::error_code;
    using metadata_visitor = std::function<void(const id& key, network::entry_metadata& metadata)>;

    error_code store(const id& key, const network::entry_record&, const network::entry_metadata* replaced);
    error_code store_metadata(const id&, const network::entry_metadata&) { return {}; }
    error_code read_content(const id&, shared_buffer&) { return nothing_stored(); }
    error_code read_metadata(const id&, network::entry_metadata&) { return nothing_stored(); }
    error_code remove(const id& key, const network::entry_metadata& removed);
    // Nothing to index at start: a transient node starts empty.
    error_code keys(std::deque<id>& out, const std::atomic<bool>* = nullptr) {
        out.clear();
        return {};
    }
    // The least stored key above `key`, the greatest below it; persistence
    // error 1 when there is none.
    error_code next_key(const id& key, id& out);
    error_code previous_key(const id& key, id& out);
    // Visits the stored keys at or above `first`, ascending, at most
    // `limit`, until `visit` returns false; no metadata is ever stored.
    using metadata_reader = std::function<error_code(network::entry_metadata& out)>;
    using entry_visitor = std::function<bool(const id& key, const metadata_reader& read_metadata)>;
    error_code walk_from(const id& first, std::size_t limit, const entry_visitor& visit);
    error_code for_each_metadata(bool, const metadata_visitor&) { return {}; }
    error_code purge();
    // Its start opens nothing that could be abandoned.
    void abandon_open() noexcept {}
    std::uint64_t stored_count() const { return 0; }
    std::uint64_t stored_bytes() const { return 0; }
    bool is_open() const noexcept { return true; }

private:
    friend class service<none>;
    // Logs "node running in transient mode: persistence disabled".
    error_code on_start();
    void on_stop() { purge(); }

    // Persistence error 1: a transient node has nothing on disk.
    static error_code nothing_stored();

    key_order keys_;
};

}  // namespace kel::persistence
