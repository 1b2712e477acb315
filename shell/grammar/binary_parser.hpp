// The command language of the shell: one line of bytes to one command record.
//
// A line is optional whitespace, a keyword (case-sensitive, matched as a
// prefix of what follows) and the keyword's arguments, each with its own
// separator: an alias is one or more whitespace bytes and a token of graphic
// bytes (0x21-0x7E); a content is exactly one whitespace byte and every byte
// after it, whatever its value; a timestamp is one whitespace byte and an
// unsigned 64-bit decimal number; an endpoint is blanks, a host (bytes
// 0x00-0x7F up to the ':') and a 16-bit decimal port. Keywords without
// arguments may be followed by whitespace only.
//
// Once a keyword matched, a missing or malformed argument or bytes left after
// the command are reported on standard error as one line "parse error,
// expecting: " and the expected elements ("<alias>", "<expect><alias>
// <content>" without the blank, "<eoi>", ...). A line that matches no keyword
// is rejected without a report.
#pragma once

#include "shell/grammar/command.hpp"

#include <cstdint>
#include <memory>

namespace kel::sh {

// The grammar, built once and then only read: one instance may serve every
// line and be shared between threads.
class binary_parser {
public:
    binary_parser();
    ~binary_parser();
    binary_parser(const binary_parser&) = delete;
    binary_parser& operator=(const binary_parser&) = delete;

    struct rules;

private:
    friend bool parse_command(const binary_parser&, const std::uint8_t*, const std::uint8_t*,
                              command_variant&);
    std::unique_ptr<const rules> rules_;
};

// True when [first, last) is exactly one command, which `command` then holds
// (its slices point into the range). False otherwise; `command` is then
// unspecified. Never throws for any input but memory exhaustion.
bool parse_command(const binary_parser& parser, const std::uint8_t* first, const std::uint8_t* last,
                   command_variant& command);

}  // namespace kel::sh
