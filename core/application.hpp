// kel::application, the frame of the console programs that run one body
// once: error dump set-up, logger, locale, command line, body, exception
// barrier, exit code.
//
// CP is the program's command-line parser: a default-constructible callable
// (argc, argv) -> configuration. It may throw; a parser that has already
// told the user what is wrong throws to end the run with exit code 1.
// L is the logger policy: constructed before the command line is parsed and
// destroyed after the barrier has reported, it offers log(boost::format)
// for the barrier's "exception caught: %s" lines.
//
// run() is called once, on the main thread, and returns the exit code: the
// body's result, or 1 when the frame or the body failed.
#pragma once

#include "core/sys/fault_handler.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kel {

// Installs the terminate handler, ignores SIGPIPE and installs the fault
// handlers with an error dump file in the temporary directory named after
// the program file: "<stem>_XXXXXXXX_dump.txt", eight random hexadecimal digits. On failure
// writes one line to standard error ("cannot get temporary directory: ",
// "cannot generate temporary file name: " or "cannot initialize error
// handling: " and the reason) and returns false.
bool init_program_error_handling(const char* program_path);

// The dump file name of a program: "<stem>_XXXXXXXX_dump.txt", the digits
// from the system's cryptographic random source.
boost::filesystem::path program_dump_file_name(const char* program_path, boost::system::error_code& error);

// Sets the locale "en_US.UTF-8" for all categories, falling back to
// "C.UTF-8" where it is missing.
void set_program_locale();

// The logger policy of a program that keeps no log: one line on standard
// error.
struct no_logger {
    void log(const boost::format& line) const { std::cerr << line << std::endl; }
};

template <typename CP, typename L>
class application {
public:
    using configuration_type = std::invoke_result_t<CP, int, const char* const*>;
    using body_type = std::function<int(const application*)>;

    application(int argc, const char* const* argv, body_type body) : argc_(argc), argv_(argv), body_(std::move(body)) {}

    application(const application&) = delete;
    application& operator=(const application&) = delete;

    const configuration_type& configuration() const { return configuration_; }

    int run() {
        if (!init_program_error_handling(argc_ > 0 ? argv_[0] : "")) return 1;
        const sys::seh_translator_guard guard;
        const int result = run_guarded();
        sys::uninit_error_handling();
        return result;
    }

private:
    int run_guarded() {
        std::optional<L> logger;
        try {
            logger.emplace();
            set_program_locale();
            configuration_ = CP()(argc_, argv_);
            return body_(this);
        } catch (const std::exception& e) {
            report(logger, e.what());
        } catch (const boost::system::error_code& e) {
            report(logger, e.message());
        }
        // The logger ends after the report, so that its line is written out.
        return 1;
    }

    // Without a logger (its construction failed) the line goes to standard
    // error, so the failure is never silent.
    static void report(std::optional<L>& logger, const std::string& what) {
        boost::format line = boost::format("exception caught: %s") % what;
        if (logger) {
            logger->log(std::move(line));
        } else {
            std::cerr << line << std::endl;
        }
    }

    const int argc_;
    const char* const* const argv_;
    configuration_type configuration_{};
    body_type body_;
};

}  // namespace kel
