/*
 * Loads a configuration by reading a file whole, parsing it as JSON and applying the tree to the
 * target, and turns a configuration back into text. The first failing stage ends the load.
 */
#include "config/file.hpp"

#include "config/document.hpp"
#include "config/json/generator.hpp"
#include "config/json/parser.hpp"
#include "core/raw_file.hpp"

namespace kel::config {

using boost::system::error_code;

error_code load_configuration_file(const boost::filesystem::path& path, configuration& target,
                                   std::string* failed_member) {
    error_code error;
    const std::string text = sys::read_whole_file(path, error);
    if (error) return error;
    // Caught before parsing, so an empty file can be told from malformed JSON.
    if (text.empty()) return make_error_code(boost::system::errc::io_error);
    return parse_configuration(text, target, failed_member);
}

error_code parse_configuration(const std::string& text, configuration& target, std::string* failed_member) {
    www::json::value document;
    // Parsing fills a separate tree, so a syntax error changes neither `target` nor
    // `failed_member`.
    if (auto error = www::json::parse(text, document)) return error;
    return from_json(document, target, failed_member);
}

std::string to_json_text(const configuration& source) {
    // The document nests three levels deep, far below the generator's limit,
    // so generation cannot fail.
    boost::system::error_code unused;
    return www::json::generate(to_json(source), unused);
}

}  // namespace kel::config
