// Where the logger delivers its records: standard output, a log file, the
// system log, or a function of the program that uses the client library.
//
// Every output writes a whole batch before the next output gets it, and only
// the logger's writer (one thread at a time) calls write_batch. A failure to
// write stops no other output: logging goes on through them.
#pragma once

#include "core/log/packet.hpp"
#include "core/raw_file.hpp"
#include "core/text_format.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

namespace kel::log {

// A program's log function: level name, time, process id, thread id, the
// zero-terminated message and its length. Called on the writer's thread.
using log_callback = void (*)(const char* level, const text::calendar_time* time,
                              std::uint32_t process_id, std::uint32_t thread_id,
                              const char* message, std::size_t message_size);

// The records of one batch, in queue order.
struct packet_batch {
    const log_packet* const* records;
    std::size_t count;

    const log_packet* const* begin() const { return records; }
    const log_packet* const* end() const { return records + count; }
};

// Buffered standard output, flushed when the output goes away.
class console_output {
public:
    console_output() = default;
    console_output(const console_output&) = default;
    console_output& operator=(const console_output&) = default;
    ~console_output();
    void write_batch(packet_batch batch) const;
};

// A file opened for appending when the output is made (again at a batch
// when that failed) and kept open, so that lines still reach it while the
// process is out of descriptors, those of its first batch included. Another
// program may rotate or remove it between batches: a batch that finds the
// path naming another file, or none, opens the file there again (creating
// it and its directory); when that fails, the lines go on to the file
// already open. A write that fails is tried once more on the file opened
// afresh; lines that reach no file are counted on standard error.
class file_output {
public:
    // Throws std::invalid_argument for an empty path; opens the file.
    explicit file_output(boost::filesystem::path path);
    // A copy takes the path only, and opens the file at its own first batch.
    file_output(const file_output& other);
    file_output& operator=(const file_output& other);
    file_output(file_output&&) noexcept = default;
    file_output& operator=(file_output&&) noexcept = default;
    ~file_output();

    void write_batch(packet_batch batch);
    const boost::filesystem::path& path() const { return path_; }

private:
    // Opens the file at the path unless the open one still is that file.
    boost::system::error_code follow_path();
    // Writes the lines of the records from `written` on, counting them.
    boost::system::error_code write_lines(packet_batch batch, std::size_t& written);

    boost::filesystem::path path_;
    std::unique_ptr<sys::file> file_;  // null while closed; the writer's thread
};

// The system log, one message per record at the priority of its level.
class syslog_output {
public:
    void write_batch(packet_batch batch) const;
};

class callback_output {
public:
    explicit callback_output(log_callback callback) : callback_(callback) {}
    // Calls the function once per record; what it throws is swallowed.
    void write_batch(packet_batch batch) const;

private:
    log_callback callback_;
};

using output = std::variant<console_output, file_output, syslog_output, callback_output>;

void write_batch(output& destination, packet_batch batch);

}  // namespace kel::log
