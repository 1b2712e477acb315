#include "config/file.hpp"

#include "config/document.hpp"
#include "config/json/generator.hpp"
#include "config/json/parser.hpp"
#include "core/raw_file.hpp"

#include <cerrno>
#include <new>
#include <unistd.h>

namespace kel::config {

using boost::system::error_code;

std::string read_file(const boost::filesystem::path& path, error_code& error) {
    sys::file file;
    error = file.open(path, sys::file::open_mode::read);
    if (error) return {};
    const std::uint64_t size = file.size(error);
    if (error) return {};
    if (size == 0) {
        error = make_error_code(boost::system::errc::io_error);
        return {};
    }
    std::string text;
    try {
        text.resize(size);
    } catch (const std::bad_alloc&) {
        error = make_error_code(boost::system::errc::not_enough_memory);
        return {};
    }
    // A read may deliver fewer bytes than asked; keep reading until the
    // whole size has arrived. A file that shrank meanwhile is an error.
    std::uint64_t received = 0;
    while (received < size) {
        const ssize_t count = ::read(file.descriptor(), &text[received], size - received);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            error = count < 0 ? error_code(errno, boost::system::system_category())
                              : make_error_code(boost::system::errc::io_error);
            return {};
        }
        received += static_cast<std::uint64_t>(count);
    }
    return text;
}

error_code load_configuration_file(const boost::filesystem::path& path, configuration& target) {
    error_code error;
    const std::string text = read_file(path, error);
    if (error) return error;
    return parse_configuration(text, target);
}

error_code parse_configuration(const std::string& text, configuration& target) {
    www::json::value document;
    if (auto error = www::json::parse(text, document)) return error;
    return from_json(document, target);
}

std::string to_json_text(const configuration& source) {
    // The document nests three levels deep, far below the generator's limit,
    // so generation cannot fail.
    boost::system::error_code unused;
    return www::json::generate(to_json(source), unused);
}

}  // namespace kel::config
