// libFuzzer entry: arbitrary bytes into the JSON parser. Whatever it
// accepts, the generator must render and the parser must read back. Numbers
// are written with three fraction digits, and a value that rounds across a
// notation boundary (99999.9999 is "100000.0", which reads back as 100000,
// written "1.0e05") changes its text once; after one round trip the text
// must stay the same.
#include "config/json/generator.hpp"
#include "config/json/parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kel::www::json;
    value document;
    if (parse(std::string_view(reinterpret_cast<const char*>(data), size), document)) return 0;

    // The document's text, read back and written again.
    const auto round_trip = [](const value& from) {
        boost::system::error_code error;
        const std::string text = generate(from, error);
        if (error) std::abort();
        value read;
        if (parse(text, read)) std::abort();
        return read;
    };
    const value settled = round_trip(document);
    boost::system::error_code error;
    const std::string text = generate(settled, error);
    if (error || generate(round_trip(settled), error) != text || error) std::abort();
    return 0;
}
