// The asynchronous logger: the one log of a process.
//
// Any thread hands it a message; a message at or above the threshold is
// rendered on the caller's thread into a fixed-size record and queued
// without a lock. One writer at a time (flush) drains the queue in batches
// of up to 1000 records and hands each batch to every output in the order
// the outputs were added. Destroying the logger writes what is queued.
#pragma once

#include "core/log/log.hpp"
#include "core/log/output.hpp"
#include "core/log/packet.hpp"

#include <tbb/concurrent_queue.h>
#include <tbb/concurrent_vector.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kel::log {

class logger {
public:
    static constexpr std::size_t max_batch_size = 1000;

    explicit logger(log_level threshold) : level_(threshold) {}
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    log_level threshold() const noexcept { return level_; }

    // Renders and queues the message when `level` reaches the threshold. A
    // record that cannot be allocated is dropped; missing arguments render
    // as empty text; the message is cut after 1023 bytes. Never blocks.
    void push_packet(log_level level, boost::format& message, std::uint32_t thread_id,
                     std::uint32_t process_id);

    // Writes everything queued, including records queued while it runs.
    // Takes the writer's mutex, so it waits for a drain in progress.
    void flush();

    // Appends an output; it gets records from the next batch on.
    void add_output(output destination);

    // Claims the one console output / syslog output of this logger: true for
    // the first caller only.
    bool claim_console() noexcept { return !console_claimed_.exchange(true); }
    bool claim_syslog() noexcept { return !syslog_claimed_.exchange(true); }

private:
    // Writes one batch; true when it found fewer than max_batch_size records.
    // REQUIRES: writer_mutex_ held.
    bool write_batch();

    const log_level level_;
    std::mutex writer_mutex_;  // one drain at a time
    std::mutex outputs_mutex_;  // serialises add_output
    tbb::concurrent_vector<output> outputs_;
    // Outputs [0, ready_outputs_) are fully built; the writer reads no further.
    std::atomic<std::size_t> ready_outputs_{0};
    // Pages from the standard allocator, whose hand-over between threads
    // ThreadSanitizer can follow (TBB's allocator is not instrumented).
    tbb::concurrent_queue<log_packet*, std::allocator<log_packet*>> queue_;
    std::atomic<bool> console_claimed_{false};
    std::atomic<bool> syslog_claimed_{false};
};

}  // namespace kel::log
