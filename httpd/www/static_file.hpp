// The static-file handler: "/view" serves the files under the document root.
#pragma once

#include "httpd/www/answer.hpp"
#include "httpd/www/request.hpp"

#include <boost/filesystem/path.hpp>

namespace kel::www {

// 200 with the whole file and the type of its extension; 404 for a file
// that does not exist, is no regular file, whose real path (links followed)
// leaves `doc_root`, or on whose real path a link has been swapped in since
// it was checked; 500 when it cannot be opened or read whole.
// Each failure is logged once.
answer& execute(const serve_file& record, answer& a, const boost::filesystem::path& doc_root);

}  // namespace kel::www
