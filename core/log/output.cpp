#include "core/log/output.hpp"

#include "core/log/line_format.hpp"
#include "core/log/log.hpp"
#include "core/raw_file.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace kel::log {

using boost::system::error_code;

namespace {

// Syslog priorities indexed by log_level.
constexpr std::array<int, 6> syslog_priorities = {LOG_DEBUG, LOG_DEBUG, LOG_INFO,
                                                  LOG_WARNING, LOG_ERR, LOG_CRIT};

int syslog_priority(std::int32_t level) {
    if (level < 0 || level >= static_cast<std::int32_t>(syslog_priorities.size())) return LOG_NOTICE;
    return syslog_priorities[static_cast<std::size_t>(level)];
}

// Whether `path` names the file open on `descriptor`: false once another
// program renamed or removed it.
bool names_open_file(const boost::filesystem::path& path, int descriptor) {
    struct stat at_path {};
    struct stat open_file {};
    return ::stat(path.c_str(), &at_path) == 0 && ::fstat(descriptor, &open_file) == 0 &&
           at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

// The logger cannot log its own failure: standard error hears of it.
void report_lost_lines(const boost::filesystem::path& path, std::size_t lost, const error_code& ec) {
    char text[1024];
    const int length = std::snprintf(text, sizeof text, "could not write %zu log lines to %s: %s\n", lost,
                                     path.c_str(), ec.message().c_str());
    if (length > 0) sys::write_all(STDERR_FILENO, text, std::min<std::size_t>(length, sizeof text - 1));
}

void prepare_directory(const boost::filesystem::path& file) {
    const auto directory = file.parent_path();
    if (directory.empty()) return;
    boost::system::error_code error;
    const auto status = boost::filesystem::status(directory, error);
    if (error || status.type() == boost::filesystem::file_not_found) {
        boost::filesystem::create_directories(directory, error);
    }
}

}  // namespace

console_output::~console_output() { std::fflush(stdout); }

void console_output::write_batch(packet_batch batch) const {
    for (const log_packet* record : batch) {
        char prefix[console_prefix_size];
        format_console_prefix(*record, prefix);
        // A program may write its own output to standard output from another
        // thread; holding the stream's lock keeps that out of the line.
        ::flockfile(stdout);
        std::fwrite(prefix, 1, sizeof prefix, stdout);
        std::fwrite(record->text, 1, record->size, stdout);
        std::fputc('\n', stdout);
        ::funlockfile(stdout);
    }
}

file_output::file_output(boost::filesystem::path path) : path_(std::move(path)) {
    if (path_.empty()) throw std::invalid_argument("An empty path is not a valid log output");
    // Now, while descriptors are free; a failure is left to the first batch.
    follow_path();
}

file_output::file_output(const file_output& other) : path_(other.path_) {}

file_output& file_output::operator=(const file_output& other) {
    if (this != &other) {
        path_ = other.path_;
        file_.reset();
    }
    return *this;
}

file_output::~file_output() = default;

void file_output::write_batch(packet_batch batch) {
    std::size_t written = 0;
    auto ec = write_lines(batch, written);
    if (ec && file_) {
        // The descriptor failed (a full disk, a file system gone): the rest
        // goes once more to the file opened afresh.
        file_.reset();
        ec = write_lines(batch, written);
    }
    if (ec) report_lost_lines(path_, batch.count - written, ec);
}

error_code file_output::write_lines(packet_batch batch, std::size_t& written) {
    if (auto ec = follow_path()) return ec;
    for (; written < batch.count; ++written) {
        char line[max_file_line_size];
        const std::size_t length = format_file_line(*batch.records[written], line);
        if (auto ec = sys::write_all(file_->descriptor(), line, length)) return ec;
    }
    return {};
}

error_code file_output::follow_path() {
    if (file_ && names_open_file(path_, file_->descriptor())) return {};
    prepare_directory(path_);
    auto fresh = std::make_unique<sys::file>();
    if (auto ec = fresh->open(path_, sys::file::open_mode::append)) {
        // Out of descriptors, say: the file rotated away still takes the lines.
        return file_ ? error_code() : ec;
    }
    file_ = std::move(fresh);
    return {};
}

void syslog_output::write_batch(packet_batch batch) const {
    for (const log_packet* record : batch) {
        // The message is data, never the format.
        ::syslog(syslog_priority(record->level), "%.*s", static_cast<int>(record->size), record->text);
    }
}

void callback_output::write_batch(packet_batch batch) const {
    for (const log_packet* record : batch) {
        const auto time = record_time(*record);
        try {
            callback_(level_name(static_cast<log_level>(record->level)), &time, record->process_id,
                      record->thread_id, record->text, record->size);
        } catch (...) {
        }
    }
}

void write_batch(output& destination, packet_batch batch) {
    std::visit([batch](auto& alternative) { alternative.write_batch(batch); }, destination);
}

}  // namespace kel::log
