// libFuzzer entry: arbitrary bytes as one line of the shell. A command that
// parses holds contents that lie inside the line.
#include "shell/grammar/binary_parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <type_traits>
#include <variant>

namespace {

void require_inside(const kel::slice& content, const std::uint8_t* first, const std::uint8_t* last) {
    const std::uint8_t* begin = content.data();
    if (content.size() == 0) return;
    if (begin < first || begin + content.size() > last) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every rejected line prints its expectation; the run needs none of it.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kel::sh::binary_parser parser;
    kel::sh::command_variant command;
    if (!parse_command(parser, data, data + size, command)) return 0;
    std::visit(
        [&](const auto& parsed) {
            using type = std::decay_t<decltype(parsed)>;
            if constexpr (std::is_base_of_v<kel::sh::command::content_record, type>) {
                require_inside(parsed.content, data, data + size);
            } else if constexpr (std::is_same_v<type, kel::sh::command::compare_and_swap>) {
                require_inside(parsed.new_content, data, data + size);
                require_inside(parsed.comparand, data, data + size);
            }
        },
        command);
    return 0;
}
