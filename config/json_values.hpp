// Conversions between configuration member values and JSON values.
//
// Each member type is read from exactly one JSON kind and written in that
// kind: bool as boolean; counts, sizes and log levels as integers; durations
// as integers of whole seconds; texts, paths, identifiers and endpoints as
// strings; lists as arrays. A value of another kind, or an integer that does
// not fit the member's type, gives invalid_argument and leaves the member
// unchanged; identifier and endpoint texts fail with their parser's error.
#pragma once

#include "config/json/value.hpp"
#include "core/id.hpp"
#include "core/log/level.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::config {

using json_value = www::json::value;

boost::system::error_code value_from_json(const json_value& json, bool& member);
boost::system::error_code value_from_json(const json_value& json, std::uint32_t& member);
boost::system::error_code value_from_json(const json_value& json, std::uint64_t& member);
boost::system::error_code value_from_json(const json_value& json, log::log_level& member);
boost::system::error_code value_from_json(const json_value& json, std::chrono::microseconds& member);
boost::system::error_code value_from_json(const json_value& json, std::string& member);
boost::system::error_code value_from_json(const json_value& json, boost::filesystem::path& member);
boost::system::error_code value_from_json(const json_value& json, kel::id& member);
boost::system::error_code value_from_json(const json_value& json, boost::asio::ip::tcp::endpoint& member);

// The list becomes exactly the array's elements, in order; nothing changes
// when one of them fails.
template <typename T>
boost::system::error_code value_from_json(const json_value& json, std::vector<T>& member) {
    if (json.index() != json_value::array) {
        return make_error_code(boost::system::errc::invalid_argument);
    }
    std::vector<T> elements(json.get<www::json::collection>().size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (auto error = value_from_json(json.get<www::json::collection>()[i], elements[i])) return error;
    }
    member = std::move(elements);
    return {};
}

json_value value_to_json(bool member);
json_value value_to_json(std::uint32_t member);
// Values of 2^63 and more come out negative and read back to the same bits.
json_value value_to_json(std::uint64_t member);
json_value value_to_json(log::log_level member);
// Whole seconds, truncated toward zero.
json_value value_to_json(std::chrono::microseconds member);
json_value value_to_json(const std::string& member);
json_value value_to_json(const boost::filesystem::path& member);
json_value value_to_json(const kel::id& member);
json_value value_to_json(const boost::asio::ip::tcp::endpoint& member);

template <typename T>
json_value value_to_json(const std::vector<T>& member) {
    www::json::collection elements;
    for (const T& element : member) elements.push_back(value_to_json(element));
    return elements;
}

}  // namespace kel::config
