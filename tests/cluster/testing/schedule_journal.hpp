// What a run of a fault schedule did and when: each signal, start, restart
// and the moment each node listened again, timed from the run's start. A
// wrong answer names the last event before it; a failure prints the whole
// journal beside the planned schedule.
#pragma once

#include <chrono>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kel::testing {

class schedule_journal {
public:
    using clock = std::chrono::steady_clock;

    explicit schedule_journal(clock::time_point start)
        : start_(start), wall_clock_start_(std::chrono::system_clock::now() - (clock::now() - start)) {}

    clock::time_point start() const { return start_; }

    void note(const std::string& event) {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({clock::now(), event});
    }

    // "t s" from the run's start.
    std::string at(clock::time_point t) const { return seconds_text(t - start_); }

    // The last event before `t` and how long before it, or that there was
    // none.
    std::string last_before(clock::time_point t) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto e = events_.rbegin(); e != events_.rend(); ++e) {
            if (e->when <= t) return seconds_text(t - e->when) + " after \"" + e->what + "\"";
        }
        return "before any event";
    }

    std::string text() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        const std::time_t wall = std::chrono::system_clock::to_time_t(wall_clock_start_);
        std::tm local{};
        localtime_r(&wall, &local);
        const auto fraction = std::chrono::duration_cast<std::chrono::milliseconds>(
            wall_clock_start_ - std::chrono::system_clock::from_time_t(wall));
        out << "  (0 s is " << std::put_time(&local, "%Y.%m.%d-%H.%M.%S") << '.' << std::setw(3) << std::setfill('0')
            << fraction.count() << std::setfill(' ') << " in the nodes' logs)\n";
        for (const entry& e : events_) out << "  [" << std::setw(9) << seconds_text(e.when - start_) << "] " << e.what << "\n";
        return out.str();
    }

    static std::string seconds_text(clock::duration d) {
        std::ostringstream out;
        out << std::fixed << std::setprecision(3) << std::chrono::duration<double>(d).count() << " s";
        return out.str();
    }

private:
    struct entry {
        clock::time_point when;
        std::string what;
    };

    const clock::time_point start_;
    const std::chrono::system_clock::time_point wall_clock_start_;
    mutable std::mutex mutex_;
    std::vector<entry> events_;  // guarded by mutex_, in time order
};

}  // namespace kel::testing
