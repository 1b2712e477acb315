// For end-to-end tests: one keld process listening on a loopback port.
//
// It runs in `directory` (created when missing, and its working directory),
// logs at debug level to "keld.log" there, flushing at once so that a test
// reads each line soon after it is written, and takes `options` after those,
// with `environment` set on top of the test's. A process still running at destruction is
// killed and reaped. The test program defines KELD_PROGRAM, the path of the
// keld program it was built with.
#pragma once

#include "core/testing/program_runner.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kel::testing {

class keld_process {
public:
    keld_process(const boost::filesystem::path& directory, std::uint16_t port, const std::vector<std::string>& options,
                 const std::vector<std::pair<std::string, std::string>>& environment = {})
        : port_(port),
          log_(directory / "keld.log"),
          program_(KELD_PROGRAM, program_options_for(directory, port, options, environment)) {}

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return program_.pid(); }

    // Sends `number` to the process; false once it has ended.
    bool signal(int number) const {
        if (!running()) return false;
        program_.send_signal(number);
        return true;
    }

    bool running() const { return !ended_ && !program_.ended_within(std::chrono::milliseconds(0)); }

    // Whether the process ended within `limit`; it is left running, and not
    // reaped, when it did not.
    bool ended_within(std::chrono::seconds limit) const { return ended_ || program_.ended_within(limit); }

    // The exit code once the process ended by itself within `limit`; -1 when
    // a signal ended it or it did not end in time (it is killed then).
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (!ended_) ended_ = program_.wait(limit);
        return ended_->signal == 0 && !ended_->timed_out ? ended_->exit_code : -1;
    }

    // Kills the process outright and reaps it.
    void kill_now() {
        signal(SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }

    const boost::filesystem::path& log_path() const { return log_; }

    // What the process wrote on standard error so far.
    std::string standard_error() const { return ended_ ? ended_->standard_error : program_.standard_error(); }

    std::string log() const {
        std::ifstream in(log_.string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static program_options program_options_for(const boost::filesystem::path& directory, std::uint16_t port,
                                               const std::vector<std::string>& options,
                                               const std::vector<std::pair<std::string, std::string>>& environment) {
        boost::filesystem::create_directories(directory);
        program_options result;
        result.arguments = {"-a", "127.0.0.1:" + std::to_string(port),
                            "-l", "keld.log",
                            "--log-level", "debug",
                            "--log-flush-interval", "1",
                            "-p", "2",
                            "-s", "50"};
        result.arguments.insert(result.arguments.end(), options.begin(), options.end());
        result.working_directory = directory.string();
        result.environment = environment;
        return result;
    }

    const std::uint16_t port_;
    const boost::filesystem::path log_;
    running_program program_;
    std::optional<program_result> ended_;
};

}  // namespace kel::testing
