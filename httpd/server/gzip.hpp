// gzip compression of a whole reply body in one pass.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace http::server3 {

// Compresses `input` at level 9 into a gzip member (header and trailer).
// On success `output` holds the compressed bytes; on failure it is left
// empty and the error carries zlib's result code in zlib_category()
// (or not_enough_memory when the output buffer cannot be had).
boost::system::error_code gzip_compress(std::string_view input, std::string& output);

// The category of zlib result codes; messages read "zlib error <code>".
const boost::system::error_category& zlib_category() noexcept;

}  // namespace http::server3
