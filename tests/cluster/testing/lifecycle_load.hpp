// Writers that take versioned entries through their whole life, again and
// again: updates, removals and puts after the removal, every write entered in
// the table of what was acknowledged, so that readers judge each answer
// against it while the ring changes.
#pragma once

#include "tests/cluster/testing/read_watch.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kel::testing {

// Writer w takes every `writers`-th entry from w on, one after the other,
// round after round until stopped, starting at ports[w % size]. An entry
// present is removed at every third version and updated at the others; an
// entry removed is put again. Every write carries the entry's next version.
// An acknowledged write is entered in the table; a failed one leaves the
// entry uncertain and is followed, through the next node, by the next
// version, a put and an update in turn, until one is acknowledged.
class lifecycle_load {
public:
    // REQUIRES: the entries were written (or never), and nothing else writes
    // them while the load runs.
    lifecycle_load(versioned_entries& entries, std::vector<std::uint16_t> ports, std::size_t writers)
        : entries_(entries), ports_(std::move(ports)), versions_(entries.size()) {
        for (std::size_t i = 0; i < entries.size(); ++i) versions_[i] = std::max(entries.last(i).version, 0);
        for (std::size_t w = 0; w < writers; ++w) writers_.emplace_back([this, w, writers] { write(w, writers); });
    }
    ~lifecycle_load() { stop(); }
    lifecycle_load(const lifecycle_load&) = delete;
    lifecycle_load& operator=(const lifecycle_load&) = delete;

    // Ends the load; a writer whose entry is uncertain leaves it so.
    void stop() {
        stopping_ = true;
        for (auto& writer : writers_) {
            if (writer.joinable()) writer.join();
        }
    }

    std::size_t acknowledged() const { return acknowledged_; }
    // When a write last failed; the epoch while none has.
    steady_clock::time_point last_failure() const {
        return steady_clock::time_point(steady_clock::duration(last_failure_at_.load()));
    }

    // Writes each entry left uncertain through the nodes in turn until a
    // write is acknowledged, for up to `limit` in all; how many stay
    // uncertain. REQUIRES: the load is stopped.
    std::size_t settle(seconds limit) {
        const auto deadline = steady_clock::now() + limit;
        std::size_t next_node = 0;
        auto handle = std::make_unique<client_handle>(ports_[next_node]);
        std::size_t left = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const auto in_time = [&] { return steady_clock::now() < deadline; };
            if (entries_.last(i).uncertain && !write_until_acknowledged(handle, next_node, i, in_time)) ++left;
        }
        return left;
    }

    // Writes answered as no node may answer them: a put refused as existing
    // after the entry's removal was acknowledged, an update or a removal
    // answered "not found" for an entry acknowledged present.
    std::size_t refused_as_existing() const { return refused_as_existing_; }
    std::size_t refused_as_missing() const { return refused_as_missing_; }

    std::string text() const {
        std::ostringstream out;
        out << acknowledged_ << " writes acknowledged, " << failed_ << " failed; " << refused_as_existing_
            << " puts refused as existing after an acknowledged removal, " << refused_as_missing_
            << " updates or removals answered not found for an acknowledged entry; the last failure: status "
            << last_failure_;
        return out.str();
    }

private:
    // After a failed write: the pace of a client that tries again.
    static constexpr std::chrono::milliseconds retry_pause{20};

    enum class kind { update, remove, put };

    void write(std::size_t writer, std::size_t writers) {
        std::size_t next_node = writer;
        auto handle = std::make_unique<client_handle>(ports_[next_node % ports_.size()]);
        const auto running = [&] { return !stopping_; };
        while (!stopping_) {
            for (std::size_t i = writer; i < entries_.size() && !stopping_; i += writers) {
                write_until_acknowledged(handle, next_node, i, running);
            }
        }
    }

    // Writes entry i's next versions through `handle` while `go_on` holds,
    // each failure moving `handle` to the next node, until one is
    // acknowledged; whether one was.
    template <typename Predicate>
    bool write_until_acknowledged(std::unique_ptr<client_handle>& handle, std::size_t& next_node, std::size_t i,
                                  Predicate go_on) {
        while (go_on()) {
            if (handle->connected() && write_next(*handle, i) == 0) return true;
            handle = std::make_unique<client_handle>(ports_[++next_node % ports_.size()]);
            std::this_thread::sleep_for(retry_pause);
        }
        return false;
    }

    static kind next_kind(const versioned_entries::state& last, int version) {
        if (last.uncertain) return version % 2 == 0 ? kind::put : kind::update;
        if (last.removed || last.version == versioned_entries::never_written) return kind::put;
        return version % 3 == 0 ? kind::remove : kind::update;
    }

    // Writes the entry's next version through `handle`; its status.
    kel_error_t write_next(client_handle& handle, std::size_t i) {
        const versioned_entries::state last = entries_.last(i);
        const int version = ++versions_[i];
        const kind what = next_kind(last, version);
        kel_error_t status = 0;
        switch (what) {
            case kind::update: status = handle.update(entries_.alias(i), entries_.content(i, version)); break;
            case kind::put: status = handle.put(entries_.alias(i), entries_.content(i, version)); break;
            case kind::remove:
                entries_.removal_begins(i, version);
                status = handle.remove(entries_.alias(i));
                break;
        }
        if (status == 0) {
            ++acknowledged_;
            if (what == kind::remove) {
                entries_.acknowledge_removal(i, version);
            } else {
                entries_.acknowledge(i, version);
            }
            return status;
        }
        ++failed_;
        last_failure_ = status;
        last_failure_at_ = steady_clock::now().time_since_epoch().count();
        if (!last.uncertain && what == kind::put && status == kel_e_already_exists) ++refused_as_existing_;
        if (!last.uncertain && what != kind::put && status == kel_e_not_found) ++refused_as_missing_;
        entries_.make_uncertain(i);
        return status;
    }

    versioned_entries& entries_;
    const std::vector<std::uint16_t> ports_;
    std::vector<int> versions_;  // the last version written of each entry, by the entry's writer only
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> acknowledged_{0};
    std::atomic<std::size_t> failed_{0};
    std::atomic<kel_error_t> last_failure_{0};
    std::atomic<steady_clock::rep> last_failure_at_{0};
    std::atomic<std::size_t> refused_as_existing_{0};
    std::atomic<std::size_t> refused_as_missing_{0};
    std::vector<std::thread> writers_;
};

}  // namespace kel::testing
