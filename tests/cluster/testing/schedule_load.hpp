// The clients of a fault-schedule run. Writers own the changing entries
// (writer w every w-th), so that each entry's operations come one after the
// other, and drive each through updates, updates that expire a few seconds
// later, removals, puts after a removal or an expiry, puts over a live entry
// (which must be refused) and compare-and-swaps (with the acknowledged
// content as comparand, now and then with an older one, which must be
// refused). Each operation enters the history before it is sent and its
// outcome after; the writers judge what only a writer sees: a swap refused
// or done wrongly, a put refused over a removed entry or acknowledged over a
// live one, a removal of a live entry answered "not found". Readers go
// through every node, one per node, from the moment its port answers, a
// fresh connection after each start of the node, and judge every answer
// against the history; each measures how long its node answered nothing but
// "try again later" in a row.
#pragma once

#include "tests/cluster/testing/entry_history.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace kel::testing {

// How often the node of each slot was started, so that its reader connects
// again after each start.
class node_starts {
public:
    explicit node_starts(std::size_t slots) : counts_(slots) {}
    void started(std::size_t slot) { ++counts_[slot]; }
    unsigned of(std::size_t slot) const { return counts_[slot]; }

private:
    std::vector<std::atomic<unsigned>> counts_;
};

// A bound on each request, so that a client of a stopped node moves on.
constexpr std::chrono::milliseconds client_time_out{5000};

// Readers through the nodes at `ports`, one per port, until stopped. The
// entries below `changing` are read three times as often as the others.
class schedule_readers {
public:
    schedule_readers(entry_histories& history, std::vector<std::uint16_t> ports, std::size_t changing,
                     const node_starts& starts)
        : history_(history), ports_(std::move(ports)), changing_(changing), starts_(starts), watches_(ports_.size()) {
        for (std::size_t slot = 0; slot < ports_.size(); ++slot) readers_.emplace_back([this, slot] { read(slot); });
    }
    ~schedule_readers() { stop(); }
    schedule_readers(const schedule_readers&) = delete;
    schedule_readers& operator=(const schedule_readers&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& reader : readers_) {
            if (reader.joinable()) reader.join();
        }
    }

    // Through which node reads answered nothing but 18 the longest, and
    // that stretch. REQUIRES: stopped.
    std::size_t longest_try_again(try_again_watch& longest) const {
        std::size_t longest_slot = 0;
        for (std::size_t slot = 0; slot < watches_.size(); ++slot) {
            if (watches_[slot].longest() <= longest.longest()) continue;
            longest = watches_[slot];
            longest_slot = slot;
        }
        return longest_slot;
    }

private:
    void read(std::size_t slot) {
        const std::size_t total = history_.entries().size();
        std::unique_ptr<client_handle> handle;
        unsigned connected_to = 0;
        std::size_t changing_key = slot % changing_;
        std::size_t fixed_key = changing_ + slot % (total - changing_);
        for (std::size_t n = 0; !stopping_; ++n) {
            if (!handle || connected_to != starts_.of(slot)) {
                connected_to = starts_.of(slot);
                handle = std::make_unique<client_handle>(ports_[slot]);
                if (!handle->connected() || !handle->set_time_out(client_time_out)) {
                    handle.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
            }
            std::size_t key = 0;
            if (n % 4 == 3) {
                key = fixed_key;
                fixed_key = fixed_key + 1 == total ? changing_ : fixed_key + 1;
            } else {
                key = changing_key;
                changing_key = (changing_key + 1) % changing_;
            }
            const auto begun = entry_histories::clock::now();
            const std::string answer = handle->get(history_.entries().alias(key));
            const auto ended = entry_histories::clock::now();
            const verdict v = history_.judge_read(key, slot, begun, ended, answer);
            watches_[slot].answered(v, begun);
            if (v == verdict::no_answer) handle.reset();
        }
    }

    entry_histories& history_;
    const std::vector<std::uint16_t> ports_;
    const std::size_t changing_;
    const node_starts& starts_;
    std::atomic<bool> stopping_{false};
    std::vector<try_again_watch> watches_;  // element i owned by reader i until stopped
    std::vector<std::thread> readers_;
};

// `writers` writers of the entries below `changing`, writer w starting at
// the node of slot w, moving to the next slot when a request gets no
// answer. Each sends one operation per `pace`; without `expiries`, no write
// expires.
class schedule_writers {
public:
    schedule_writers(entry_histories& history, std::vector<std::uint16_t> ports, std::size_t changing,
                     std::size_t writers, std::uint64_t seed, std::chrono::milliseconds pace, bool expiries)
        : history_(history), ports_(std::move(ports)), changing_(changing), pace_(pace), expiries_(expiries) {
        for (std::size_t w = 0; w < writers; ++w) {
            writers_.emplace_back([this, w, writers, seed] { write(w, writers, seed); });
        }
    }
    ~schedule_writers() { stop(); }
    schedule_writers(const schedule_writers&) = delete;
    schedule_writers& operator=(const schedule_writers&) = delete;

    // Holds every writer before its next operation; returns once none is
    // in the middle of one.
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.wait(lock, [&] { return busy_ == 0; });
    }
    void release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (auto& writer : writers_) {
            if (writer.joinable()) writer.join();
        }
    }

    std::size_t acknowledged() const { return acknowledged_; }
    std::size_t failed() const { return failed_; }

private:
    // Whether the writer may go on; waits while the writers are held.
    bool begin_operation() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !held_; });
        if (stopping_) return false;
        ++busy_;
        return true;
    }
    void end_operation() {
        const std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        changed_.notify_all();
    }

    struct client {
        std::size_t slot;
        std::unique_ptr<client_handle> handle;
    };

    void write(std::size_t writer, std::size_t writers, std::uint64_t seed) {
        std::mt19937_64 random(seed * 1000 + writer);
        client through{writer % ports_.size(), nullptr};
        std::vector<int> next_version(changing_, 1);
        auto slot = entry_histories::clock::now();
        while (begin_operation()) {
            slot = std::max(slot + pace_, entry_histories::clock::now());
            std::this_thread::sleep_until(slot);
            std::size_t key = writer + writers * std::uniform_int_distribution<std::size_t>(0, (changing_ - 1 - writer) / writers)(random);
            if (!through.handle) connect(through);
            if (through.handle) {
                const kel_error_t status = operate(through, key, next_version[key]++, random);
                // Only a request that got no answer from the ring moves on.
                if (status != 0 && status != kel_e_not_found && status != kel_e_already_exists &&
                    status != kel_e_unstable_cluster) {
                    through.handle.reset();
                    through.slot = (through.slot + 1) % ports_.size();
                }
            }
            end_operation();
        }
    }

    void connect(client& through) {
        through.handle = std::make_unique<client_handle>(ports_[through.slot]);
        if (through.handle->connected() && through.handle->set_time_out(client_time_out)) return;
        through.handle.reset();
        through.slot = (through.slot + 1) % ports_.size();
    }

    // Writes stay this far from an entry's expiry, where the outcome of a
    // put or a swap would depend on which side of it the node is.
    static constexpr std::chrono::milliseconds expiry_distance{2000};

    kel_error_t operate(client& through, std::size_t key, int version, std::mt19937_64& random) {
        const auto now = entry_histories::clock::now();
        const entry_histories::entry_view view = history_.view(key, now, expiry_distance);
        const auto draw = [&](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
        const bool expires = draw(4) == 0 && expiries_;
        if (!view.certain) return update(through, key, version, expires, random);
        if (view.gone) return put(through, key, version, expires, random, false);
        if (!view.live) return 0;  // near its expiry: another time
        const int choice = draw(100);
        if (choice < 35) return update(through, key, version, false, random);
        if (choice < 50) return update(through, key, version, expiries_, random);
        if (choice < 70) return remove(through, key);
        if (choice < 90) {
            const bool old = draw(4) == 0 && view.older_version >= 0;
            return swap(through, key, version, old ? view.older_version : view.version, old);
        }
        return put(through, key, version, false, random, true);
    }

    // An expiry 2 to 6 s from now, as the library takes it and as the
    // history judges it.
    struct expiry {
        std::time_t seconds = 0;
        std::optional<entry_histories::clock::time_point> at;
    };
    static expiry make_expiry(bool expires, std::mt19937_64& random) {
        if (!expires) return {};
        const auto system_now = std::chrono::system_clock::now();
        const auto steady_now = entry_histories::clock::now();
        const std::time_t seconds =
            std::chrono::system_clock::to_time_t(system_now) + std::uniform_int_distribution<int>(2, 6)(random);
        return {seconds, steady_now + (std::chrono::system_clock::from_time_t(seconds) - system_now)};
    }

    kel_error_t update(client& through, std::size_t key, int version, bool expires, std::mt19937_64& random) {
        const expiry e = make_expiry(expires, random);
        const std::size_t op = history_.begin(key, "update", version, e.at);
        const kel_error_t status = through.handle->update(history_.entries().alias(key),
                                                          history_.entries().content(key, version), e.seconds);
        finish(key, op, status == 0 ? entry_histories::outcome::acknowledged : entry_histories::outcome::failed);
        return status;
    }

    // A put over a gone entry must be taken, one over a live entry refused.
    kel_error_t put(client& through, std::size_t key, int version, bool expires, std::mt19937_64& random, bool live) {
        const expiry e = make_expiry(expires, random);
        const std::size_t op = history_.begin(key, live ? "put over a live entry" : "put", version, e.at);
        const auto begun = entry_histories::clock::now();
        const kel_error_t status =
            through.handle->put(history_.entries().alias(key), history_.entries().content(key, version), e.seconds);
        if (status == kel_e_already_exists) {
            finish(key, op, entry_histories::outcome::refused);
            if (!live) {
                history_.count_write_fault(verdict::put_refused, key, through.slot, "already exists",
                                           "the put taken over a removed, expired or unwritten entry", begun);
            }
            return status;
        }
        finish(key, op, status == 0 ? entry_histories::outcome::acknowledged : entry_histories::outcome::failed);
        if (status == 0 && live) {
            history_.count_write_fault(verdict::put_over_live, key, through.slot, "acknowledged",
                                       "already exists", begun);
        }
        return status;
    }

    kel_error_t remove(client& through, std::size_t key) {
        const std::size_t op = history_.begin(key, "removal", versioned_entries::removed);
        const auto begun = entry_histories::clock::now();
        const kel_error_t status = through.handle->remove(history_.entries().alias(key));
        finish(key, op, status == 0 ? entry_histories::outcome::acknowledged : entry_histories::outcome::failed);
        if (status == kel_e_not_found) {
            history_.count_write_fault(verdict::removal_not_found, key, through.slot, "not found",
                                       "the removal of a live entry", begun);
        }
        return status;
    }

    // With the acknowledged version as comparand the swap must take place;
    // with an `old` one it must not. The content a refused swap reports is
    // an answer of a read, and judged as one.
    kel_error_t swap(client& through, std::size_t key, int version, int comparand, bool old) {
        const std::string expected = history_.entries().content(key, comparand);
        const std::size_t op = history_.begin(key, old ? "swap over an older version" : "swap", version);
        const auto begun = entry_histories::clock::now();
        std::string previous;
        const kel_error_t status = through.handle->compare_and_swap(
            history_.entries().alias(key), history_.entries().content(key, version), expected, 0, previous);
        const auto ended = entry_histories::clock::now();
        const std::string comparand_text = "version " + std::to_string(comparand);
        if (status == 0 && previous == expected) {
            finish(key, op, entry_histories::outcome::acknowledged);
            if (old) {
                history_.count_write_fault(verdict::swap_over_old, key, through.slot, "swapped over " + comparand_text,
                                           "refused: an older comparand than the acknowledged content", begun);
            }
            return status;
        }
        if (status != 0 && status != kel_e_not_found) {
            finish(key, op, entry_histories::outcome::failed);
            return status;
        }
        history_.judge_read(key, through.slot, begun, ended, status == 0 ? previous : "status " + std::to_string(status));
        finish(key, op, entry_histories::outcome::refused);
        if (status == 0 && !old) {
            history_.count_write_fault(verdict::swap_refused, key, through.slot, previous.substr(0, previous.find('.')),
                                       "the swap over the acknowledged " + comparand_text, begun);
        }
        return status;
    }

    void finish(std::size_t key, std::size_t op, entry_histories::outcome result) {
        history_.end(key, op, result);
        if (result == entry_histories::outcome::acknowledged) ++acknowledged_;
        if (result == entry_histories::outcome::failed) ++failed_;
    }

    entry_histories& history_;
    const std::vector<std::uint16_t> ports_;
    const std::size_t changing_;
    const std::chrono::milliseconds pace_;
    const bool expiries_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;      // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    int busy_ = 0;           // guarded by mutex_: writers in the middle of an operation
    std::atomic<std::size_t> acknowledged_{0};
    std::atomic<std::size_t> failed_{0};
    std::vector<std::thread> writers_;
};

}  // namespace kel::testing
