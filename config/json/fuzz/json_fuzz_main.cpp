// libFuzzer entry: arbitrary bytes into the JSON parser. Whatever it
// accepts, the generator must render, and the parser must read that text
// back to a value that renders the same.
#include "config/json/generator.hpp"
#include "config/json/parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kel::www::json;
    value document;
    if (parse(std::string_view(reinterpret_cast<const char*>(data), size), document)) return 0;

    boost::system::error_code error;
    const std::string text = generate(document, error);
    if (error) std::abort();
    value again;
    if (parse(text, again)) std::abort();
    if (generate(again, error) != text || error) std::abort();
    return 0;
}
