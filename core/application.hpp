// kel::application: the frame of a command-line program (the shell, the
// database tool).
//
// run() installs the terminate handler, sets up the error dump in the
// temporary directory ("<program>_<8 random hex digits>_dump.txt"; the name
// comes from the system's cryptographic random source, and the dump is only
// ever opened with O_NOFOLLOW and mode 0600), sets the locale, parses the
// command line with the parser type and runs the body. Exceptions that leave
// the parser or the body are reported through the logger policy as
// "exception caught: <what>" and give exit code 1.
//
// CommandLineParser: default-constructible; (int argc, const char* const*
// argv) -> configuration; it may end the process itself (help, errors).
// Logger: a static log(format, args...) taking a printf-style format.
#pragma once

#include "core/sys/fault_handler.hpp"
#include "core/sys/terminate_handler.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <clocale>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <type_traits>
#include <utility>

namespace kel {

// The logger policy of a program without a logger: one line on standard
// error.
struct no_logger {
    template <typename... Args>
    static void log(const char* format, Args... args) {
        std::fprintf(stderr, format, args...);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

template <typename CommandLineParser, typename Logger>
class application {
public:
    using configuration_type =
        std::invoke_result_t<CommandLineParser, int, const char* const*>;
    using body_type = std::function<int(const application*)>;

    // REQUIRES: argv holds argc arguments, the program path first; `title`
    // outlives the application.
    application(const char* title, int argc, const char* const* argv, body_type body)
        : title_(title), argc_(argc), argv_(argv), body_(std::move(body)) {}

    const char* title() const noexcept { return title_; }
    // REQUIRES: called from the body.
    const configuration_type& config() const { return *config_; }

    // The body's result, or 1 when the frame or the body failed.
    int run() {
        sys::install_terminate_handlers();
        const auto dump_path = make_dump_path();
        if (!dump_path) return 1;
        if (const auto error = sys::init_error_handling(*dump_path)) {
            std::cerr << "cannot initialize error handling: " << error.message() << std::endl;
            return 1;
        }
        int result = 1;
        {
            const sys::seh_translator_guard guard;
            result = run_guarded();
            sys::uninit_error_handling();
        }
        return result;
    }

    // "<program file name without extension>_<8 random hex digits>_dump.txt".
    static boost::filesystem::path dump_file_name(const std::string& program_path,
                                                  boost::system::error_code& error) {
        const auto program = boost::filesystem::path(program_path).stem();
        return boost::filesystem::unique_path(program.string() + "_%%%%%%%%_dump.txt", error);
    }

private:
    std::optional<boost::filesystem::path> make_dump_path() const {
        boost::system::error_code error;
        const auto directory = boost::filesystem::temp_directory_path(error);
        if (error) {
            std::cerr << "cannot get temporary directory: " << error.message() << std::endl;
            return std::nullopt;
        }
        const auto name = dump_file_name(argc_ > 0 ? argv_[0] : "", error);
        if (error) {
            std::cerr << "cannot generate temporary file name: " << error.message() << std::endl;
            return std::nullopt;
        }
        return directory / name;
    }

    int run_guarded() {
        try {
            // A missing locale is no error; nothing depends on it.
            if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
            config_.emplace(CommandLineParser()(argc_, argv_));
            return body_(this);
        } catch (const std::exception& failure) {
            Logger::log("exception caught: %s", failure.what());
        } catch (const boost::system::error_code& error) {
            Logger::log("exception caught: %s", error.message().c_str());
        }
        return 1;
    }

    const char* title_;
    int argc_;
    const char* const* argv_;
    std::optional<configuration_type> config_;
    body_type body_;
};

}  // namespace kel
