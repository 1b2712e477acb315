/*
 * Turns a whole body into one gzip member with a single deflate call, writing into a buffer sized
 * beforehand for the worst case. A failure is returned as an error code with the output empty, and
 * once deflateInit2 has succeeded each return passes deflateEnd, which frees zlib's internal
 * state.
 */
#include "httpd/server/gzip.hpp"

#include "core/errors.hpp"

#include <zlib.h>

#include <climits>
#include <new>
#include <string>

namespace http::server3 {
namespace {

class zlib_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "zlib"; }
    std::string message(int code) const override { return "zlib error " + std::to_string(code); }
};

boost::system::error_code zlib_error(int code) { return {code, zlib_category()}; }

// deflate's counters are 32-bit: larger bodies are sent as they are.
constexpr std::size_t max_input = UINT_MAX / 2;

constexpr int level = 9;
// 15 selects the largest window, 32 KiB; adding 16 makes zlib write a gzip header and trailer
// instead of its own.
constexpr int window_bits_with_gzip_wrapper = 15 + 16;
constexpr int memory_level = 8;

}  // namespace

const boost::system::error_category& zlib_category() noexcept {
    // Error categories are compared by address, so all codes must share this one instance.
    static const zlib_error_category category;
    return category;
}

boost::system::error_code gzip_compress(std::string_view input, std::string& output) {
    output.clear();
    // Checked before the casts to zlib's narrower integer types below, which could otherwise cut
    // the size short.
    if (input.size() > max_input) return zlib_error(Z_BUF_ERROR);
    z_stream stream{};
    int result = deflateInit2(&stream, level, Z_DEFLATED, window_bits_with_gzip_wrapper, memory_level,
                              Z_DEFAULT_STRATEGY);
    if (result != Z_OK) return zlib_error(result);
    // deflateBound knows the gzip wrapper of this stream, so one call with
    // Z_FINISH always fits, random bytes included.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(input.size()));
    try {
        output.resize(bound);
    } catch (const std::bad_alloc&) {
        deflateEnd(&stream);
        return kel::out_of_memory_error();
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    result = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        output.clear();
        return zlib_error(result);
    }
    // The bound is an upper limit; the unused tail must not count as body.
    output.resize(produced);
    return {};
}

}  // namespace http::server3
