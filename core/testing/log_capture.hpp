// For tests: a process-wide logger whose only output records every message,
// so a test can look at what a component logged.
#pragma once

#include "core/log/log.hpp"
#include "core/log/setup.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kel::testing {

// How many of `lines` contain `part`.
inline std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

struct captured_record {
    std::string level;
    std::uint32_t thread_id;
    std::string message;
};

class log_capture {
public:
    explicit log_capture(log::log_level threshold = log::log_level::detailed) {
        log::create_logger(threshold, std::chrono::hours(1));
        log::add_callback_output(&record);
        clear();
    }
    ~log_capture() { log::shutdown(); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Every record written so far, after a flush of the log.
    std::vector<captured_record> records() const {
        log::flush();
        return delivered();
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& r : records()) texts.push_back(r.message);
        return texts;
    }

    // Whether `message` was logged at `level`.
    bool contains(log::log_level level, const std::string& message) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const captured_record& r) {
            return r.level == log::level_name(level) && r.message == message;
        });
    }

    // The records delivered so far, without flushing (also after shutdown).
    static std::vector<captured_record> delivered() {
        std::lock_guard<std::mutex> lock(mutex());
        return storage();
    }

    // Writes what is queued, then forgets every record delivered so far.
    void clear() const {
        log::flush();
        std::lock_guard<std::mutex> lock(mutex());
        storage().clear();
    }

    // The capturing log callback.
    static void record(const char* level, const text::calendar_time*, std::uint32_t,
                       std::uint32_t thread_id, const char* message, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex());
        storage().push_back({level, thread_id, std::string(message, size)});
    }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<captured_record>& storage() {
        static std::vector<captured_record> instance;
        return instance;
    }
};

}  // namespace kel::testing
