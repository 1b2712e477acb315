/*
 * Reads configuration members from JSON values and writes them back in the same kind. Log levels,
 * durations and 32-bit counts share the range check in integer_from_json; paths, identifiers and
 * endpoints share name_from_json, which itself builds on the string reader. Readers report failure
 * through the returned error code, while writers have no error to report.
 */
#include "config/json_values.hpp"

#include "core/endpoint.hpp"

#include <limits>

namespace kel::config {
namespace {

using boost::system::error_code;

error_code invalid_argument() { return make_error_code(boost::system::errc::invalid_argument); }

// Reads an integer that lies within [low, high].
error_code integer_from_json(const json_value& json, std::int64_t low, std::int64_t high, std::int64_t& out) {
    // Has to come before get, which throws boost::bad_get on another kind. A double is refused
    // even when it is whole, so 3.0 does not pass for 3.
    if (json.index() != json_value::integer) return invalid_argument();
    const std::int64_t number = json.get<std::int64_t>();
    if (number < low || number > high) return invalid_argument();
    out = number;
    return {};
}

// The text of a path, identifier or endpoint. A zero byte would cut it
// short wherever it meets the system or a parser, so it is refused whole.
error_code name_from_json(const json_value& json, std::string& text) {
    if (auto error = value_from_json(json, text)) return error;
    // By now `text` is already overwritten, so callers pass a local string and their member
    // survives the failure.
    if (text.find('\0') != std::string::npos) return invalid_argument();
    return {};
}

}  // namespace

error_code value_from_json(const json_value& json, bool& member) {
    if (json.index() != json_value::boolean) return invalid_argument();
    member = json.get<bool>();
    return {};
}

error_code value_from_json(const json_value& json, std::uint32_t& member) {
    std::int64_t number = 0;
    // Both bounds are allowed: 4294967295 is read, while -1 and 4294967296 are refused, so the
    // cast below loses nothing.
    if (auto error = integer_from_json(json, 0, std::numeric_limits<std::uint32_t>::max(), number)) return error;
    member = static_cast<std::uint32_t>(number);
    return {};
}

// The full 64 bits: a negative integer n stands for 2^64 + n, as written.
error_code value_from_json(const json_value& json, std::uint64_t& member) {
    if (json.index() != json_value::integer) return invalid_argument();
    // The cast works modulo 2^64, so -1 is read as 18446744073709551615.
    member = static_cast<std::uint64_t>(json.get<std::int64_t>());
    return {};
}

// Any 32-bit level is read; validation refuses those outside the six names.
error_code value_from_json(const json_value& json, log::log_level& member) {
    std::int64_t number = 0;
    if (auto error = integer_from_json(json, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), number)) {
        return error;
    }
    member = static_cast<log::log_level>(number);
    return {};
}

error_code value_from_json(const json_value& json, std::chrono::microseconds& member) {
    std::int64_t seconds = 0;
    if (auto error = integer_from_json(json, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), seconds)) {
        return error;
    }
    // Widening to microseconds cannot overflow, because the count was held to 32 bits: 2147483647
    // seconds are about 2.1e15 microseconds, far below the 64-bit limit of about 9.2e18.
    member = std::chrono::seconds(seconds);
    return {};
}

error_code value_from_json(const json_value& json, std::string& member) {
    // Zero bytes are accepted here, unlike in the readers that go through name_from_json.
    if (json.index() != json_value::text) return invalid_argument();
    member = json.get<std::string>();
    return {};
}

error_code value_from_json(const json_value& json, boost::filesystem::path& member) {
    std::string text;
    if (auto error = name_from_json(json, text)) return error;
    member = text;
    return {};
}

error_code value_from_json(const json_value& json, kel::id& member) {
    std::string text;
    if (auto error = name_from_json(json, text)) return error;
    return kel::id::parse(text, member);
}

error_code value_from_json(const json_value& json, boost::asio::ip::tcp::endpoint& member) {
    std::string text;
    if (auto error = name_from_json(json, text)) return error;
    // Parsed into a local, so a failing parse cannot leave the member half written.
    boost::asio::ip::tcp::endpoint endpoint;
    if (auto error = kel::network::parse_endpoint(text, endpoint)) return error;
    member = endpoint;
    return {};
}

json_value value_to_json(bool member) { return json_value(member); }

// Widened explicitly, since an unsigned 32-bit argument would be ambiguous between the number and
// bool constructors of value.
json_value value_to_json(std::uint32_t member) { return json_value(std::int64_t{member}); }

// Mirrors the reader's cast: 18446744073709551615 is written as -1.
json_value value_to_json(std::uint64_t member) { return json_value(static_cast<std::int64_t>(member)); }

json_value value_to_json(log::log_level member) { return json_value(std::int64_t{static_cast<std::int32_t>(member)}); }

json_value value_to_json(std::chrono::microseconds member) {
    // The fraction is lost on writing: 1500000 microseconds become 1, and 999999 become 0.
    return json_value(std::int64_t{std::chrono::duration_cast<std::chrono::seconds>(member).count()});
}

json_value value_to_json(const std::string& member) { return json_value(member); }

json_value value_to_json(const boost::filesystem::path& member) { return json_value(member.string()); }

json_value value_to_json(const kel::id& member) { return json_value(member.to_string()); }

json_value value_to_json(const boost::asio::ip::tcp::endpoint& member) {
    return json_value(kel::network::endpoint_to_string(member));
}

}  // namespace kel::config
