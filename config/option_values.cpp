#include "config/option_values.hpp"

#include "core/endpoint.hpp"

namespace kel {

boost::system::error_code parse_uint64(std::string_view text, std::uint64_t& value) {
    const auto invalid = make_error_code(boost::system::errc::invalid_argument);
    if (text.empty()) return invalid;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return invalid;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return invalid;
        number = number * 10 + digit;
    }
    value = number;
    return {};
}

}  // namespace kel

namespace kel::config {

// Durations are carried as a signed 32-bit count of seconds, as in the file.
bool parse_seconds_option(const std::string& text, std::chrono::microseconds& value) {
    std::uint32_t seconds = 0;
    if (!parse_unsigned_option(text, seconds) || seconds == 0 ||
        seconds > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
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
