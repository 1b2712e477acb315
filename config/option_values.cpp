/*
 * Turns option texts into typed values. The option parsers return true on success, whereas
 * parse_uint64 and the identifier and endpoint parsers return an error code that is true on
 * failure, hence the negations. Durations come as plain seconds or as clock text, and both forms
 * take their numbers through parse_uint64.
 */
#include "config/option_values.hpp"

#include "core/endpoint.hpp"

namespace kel {

boost::system::error_code parse_uint64(std::string_view text, std::uint64_t& value) {
    const auto invalid = make_error_code(boost::system::errc::invalid_argument);
    // The loop below would accept empty text as 0. Signs and blanks fail there as non-digits,
    // while leading zeros pass.
    if (text.empty()) return invalid;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return invalid;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap. After 1844674407370955161 a digit
        // 5 still fits and gives the maximum; a digit 6 lowers the limit to 1844674407370955160
        // and is refused.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return invalid;
        number = number * 10 + digit;
    }
    value = number;
    return {};
}

}  // namespace kel

namespace kel::config {

// Durations are carried as a signed 32-bit count of seconds, as in the file.
namespace {

// "hh:mm:ss": hours as digits, minutes and seconds as two digits below 60.
bool parse_clock_text(std::string_view text, std::uint64_t& seconds) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    // Demands exactly two characters after each colon, so "1:2:03" fails, and the substr calls
    // below stay in range.
    if (second == std::string_view::npos || text.size() - second != 3 || second - first != 3) return false;
    std::uint64_t hours = 0;
    std::uint64_t minutes = 0;
    std::uint64_t rest = 0;
    // Empty hours fail in parse_uint64, as does a third colon. The cap on hours keeps the sum
    // below from overflowing 64 bits.
    if (parse_uint64(text.substr(0, first), hours) || parse_uint64(text.substr(first + 1, 2), minutes) ||
        parse_uint64(text.substr(second + 1), rest) || minutes > 59 || rest > 59 ||
        hours > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    // "1:02:03" gives (1 * 60 + 2) * 60 + 3 = 3723.
    seconds = (hours * 60 + minutes) * 60 + rest;
    return true;
}

}  // namespace

bool parse_seconds_option(const std::string& text, std::chrono::microseconds& value) {
    std::uint64_t seconds = 0;
    const bool parsed = text.find(':') == std::string::npos ? !parse_uint64(text, seconds)
                                                            : parse_clock_text(text, seconds);
    // Zero is refused, and the longest duration is 2147483647 seconds, or "596523:14:07".
    if (!parsed || seconds == 0 || seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    value = std::chrono::seconds(seconds);
    return true;
}

bool parse_text_option(const std::string& text, std::string& value) {
    value = text;
    return true;
}

bool parse_path_option(const std::string& text, boost::filesystem::path& value) {
    value = text;
    return true;
}

bool parse_log_level_option(const std::string& text, log::log_level& value) {
    return log::level_from_name(text, value);
}

bool parse_id_option(const std::string& text, kel::id& value) {
    return !kel::id::parse(text, value);
}

bool parse_endpoint_option(const std::string& text, boost::asio::ip::tcp::endpoint& value) {
    return !kel::network::parse_endpoint(text, value);
}

}  // namespace kel::config
