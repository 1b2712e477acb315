// Converting the texts of command-line options into configuration values.
//
// Each converter reads the whole text and refuses anything else; a refused
// text makes the command-line library report an invalid value for the option
// (naming the option; only a refused count repeats the text). The same ranges hold here as
// for values read from a configuration file.
#pragma once

#include "core/id.hpp"
#include "core/log/level.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kel {

// Succeeds only for a non-empty text of decimal digits read to its end: no
// sign, no blanks, no overflow. Otherwise invalid_argument, `value` unchanged.
boost::system::error_code parse_uint64(std::string_view text, std::uint64_t& value);

}  // namespace kel

namespace kel::config {

// The texts each converter accepts:
//  - unsigned counts: digits only, within the target type's range;
//  - seconds: digits only, or hours:minutes:seconds as the help shows a
//    duration ("00:00:03", minutes and seconds two digits each), 1 to
//    2147483647 seconds;
//  - log levels: exactly "detailed", "debug", "info", "warning", "error" or
//    "panic";
//  - texts and paths: any text, taken as it is;
//  - identifiers: the text form of kel::id;
//  - endpoints: "host:port" or "[host]:port", the host resolved.
template <typename Unsigned>
bool parse_unsigned_option(const std::string& text, Unsigned& value) {
    std::uint64_t number = 0;
    if (parse_uint64(text, number) || number > std::numeric_limits<Unsigned>::max()) return false;
    value = static_cast<Unsigned>(number);
    return true;
}
bool parse_seconds_option(const std::string& text, std::chrono::microseconds& value);
bool parse_text_option(const std::string& text, std::string& value);
bool parse_path_option(const std::string& text, boost::filesystem::path& value);
bool parse_log_level_option(const std::string& text, log::log_level& value);
bool parse_id_option(const std::string& text, kel::id& value);
bool parse_endpoint_option(const std::string& text, boost::asio::ip::tcp::endpoint& value);

template <typename T>
using option_parser = bool (*)(const std::string& text, T& value);

// The command-line library's hook for an option whose text `parse` converts:
// a single value stored into `*target` (a second occurrence is refused), or,
// when Repeatable, one value per occurrence appended to the list `*target`.
// The help shows `shown_default` as the option's default when it is given.
template <typename T, bool Repeatable = false>
class parsed_option : public boost::program_options::value_semantic_codecvt_helper<char> {
public:
    using stored_type = std::conditional_t<Repeatable, std::vector<T>, T>;

    parsed_option(stored_type* target, option_parser<T> parse, std::string shown_default = {})
        : target_(target), parse_(parse), shown_default_(std::move(shown_default)) {}

    std::string name() const override {
        return Repeatable ? "arg" : "arg (=" + shown_default_ + ")";
    }
    unsigned min_tokens() const override { return 1; }
    unsigned max_tokens() const override { return 1; }
    bool is_composing() const override { return false; }
    bool is_required() const override { return false; }
    // The bound member already holds the default.
    bool apply_default(boost::any&) const override { return false; }
    void notify(const boost::any& store) const override {
        if (!store.empty()) *target_ = boost::any_cast<const stored_type&>(store);
    }

protected:
    void xparse(boost::any& store, const std::vector<std::string>& texts) const override {
        namespace po = boost::program_options;
        // A repeated single-value option is refused whatever its new text.
        if constexpr (!Repeatable) po::validators::check_first_occurrence(store);
        const std::string& text = po::validators::get_single_string(texts);
        T value{};
        if (!parse_(text, value)) {
            // Counts are numbers the library could convert itself, so their
            // refusal quotes the text as the library's would; the program's
            // own value parsers name only the option.
            if constexpr (std::is_unsigned_v<T>) throw po::invalid_option_value(text);
            throw po::validation_error(po::validation_error::invalid_option_value);
        }
        if constexpr (Repeatable) {
            if (store.empty()) store = std::vector<T>();
            boost::any_cast<std::vector<T>&>(store).push_back(std::move(value));
        } else {
            store = std::move(value);
        }
    }

private:
    stored_type* target_;
    option_parser<T> parse_;
    std::string shown_default_;
};

}  // namespace kel::config
