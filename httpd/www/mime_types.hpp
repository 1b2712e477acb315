// The content type of a static file, chosen by its extension from a fixed
// table (case-sensitive); anything else is "text/plain".
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace kel::www {

// The type of `extension`, with or without its leading ".".
std::string mime_type_of_extension(const std::string& extension);

// The type of the text after the last dot of the file name of `file`.
std::string content_type_of(const boost::filesystem::path& file);

}  // namespace kel::www
