/*
 * Picks a content type from the end of a file name by searching a small table, with plain text for
 * whatever it does not list. The file itself is not opened.
 */
#include "httpd/www/mime_types.hpp"

#include <iterator>

namespace kel::www {
namespace {

struct mapping {
    const char* extension;
    const char* type;
};

// Searched from the first row.
constexpr mapping mime_table[] = {
    {"gif", "image/gif"}, {"htm", "text/html"}, {"html", "text/html"}, {"jpg", "image/jpeg"},
    {"png", "image/png"}, {"js", "text/javascript"}, {"css", "text/css"},
};

constexpr const char* default_type = "text/plain";

}  // namespace

std::string mime_type_of_extension(const std::string& extension) {
    const std::string bare = !extension.empty() && extension.front() == '.' ? extension.substr(1) : extension;
    if (bare.empty()) return default_type;
    for (const mapping& row : mime_table) {
        // The comparison is exact, case included: "gif" matches, "GIF" gets the default.
        if (bare == row.extension) return row.type;
    }
    return default_type;
}

std::string content_type_of(const boost::filesystem::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return default_type;
    // The last dot counts: "a.min.js" is looked up as "js", and "a." as an empty extension, which
    // gives the default.
    return mime_type_of_extension(name.substr(dot + 1));
}

}  // namespace kel::www
