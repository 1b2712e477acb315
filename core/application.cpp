/*
 * Prepares the process before a program's body runs: termination and signal handling, the error
 * dump file, and the locale. The set-up stops at the first step that fails, and its caller must
 * then not go on.
 */
#include "core/application.hpp"

#include "core/sys/signals.hpp"
#include "core/sys/terminate_handler.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <clocale>

namespace kel {

namespace fs = boost::filesystem;

bool init_program_error_handling(const char* program_path) {
    sys::install_terminate_handlers();
    // A reader that goes away (`kelsh get x | head -c1`) is a write error,
    // not the end of the program.
    sys::ignore_broken_pipe();

    boost::system::error_code ec;
    const fs::path directory = fs::temp_directory_path(ec);
    if (ec) {
        std::cerr << "cannot get temporary directory: " << ec.message() << std::endl;
        return false;
    }
    const fs::path name = program_dump_file_name(program_path, ec);
    if (ec) {
        std::cerr << "cannot generate temporary file name: " << ec.message() << std::endl;
        return false;
    }
    // The generated name has no directory part, so it is joined to the temporary directory here.
    ec = sys::init_error_handling(directory / name);
    if (ec) {
        std::cerr << "cannot initialize error handling: " << ec.message() << std::endl;
        return false;
    }
    return true;
}

fs::path program_dump_file_name(const char* program_path, boost::system::error_code& error) {
    // stem() drops directory and extension, so "/usr/bin/kelsh.exe" gives "kelsh"; unique_path
    // then replaces each percent sign with a random hexadecimal digit.
    return fs::unique_path(fs::path(program_path).stem().string() + "_%%%%%%%%_dump.txt", error);
}

void set_program_locale() {
    // A null result means the locale is unavailable and the current one was left unchanged.
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
}

}  // namespace kel
