#include "core/log/output.hpp"

#include "core/log/line_format.hpp"
#include "core/log/log.hpp"
#include "core/raw_file.hpp"

#include <boost/filesystem/operations.hpp>

#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace kel::log {

namespace {

// Syslog priorities indexed by log_level.
constexpr std::array<int, 6> syslog_priorities = {LOG_DEBUG, LOG_DEBUG, LOG_INFO,
                                                  LOG_WARNING, LOG_ERR, LOG_CRIT};

int syslog_priority(std::int32_t level) {
    if (level < 0 || level >= static_cast<std::int32_t>(syslog_priorities.size())) return LOG_NOTICE;
    return syslog_priorities[static_cast<std::size_t>(level)];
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
}

void file_output::write_batch(packet_batch batch) const {
    prepare_directory(path_);
    sys::file file;
    if (file.open(path_, sys::file::open_mode::append)) return;
    for (const log_packet* record : batch) {
        char line[max_file_line_size];
        const std::size_t length = format_file_line(*record, line);
        // A line that cannot be written is lost; the logger has nowhere to report it.
        if (sys::write_all(file.descriptor(), line, length)) return;
    }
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

void write_batch(const output& destination, packet_batch batch) {
    std::visit([batch](const auto& alternative) { alternative.write_batch(batch); }, destination);
}

}  // namespace kel::log
