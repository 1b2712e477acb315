// For tests: entries built the way a put statement builds them.
#pragma once

#include "core/buffer.hpp"
#include "core/id.hpp"
#include "core/testing/alias_id.hpp"
#include "network/protocol/entry.hpp"

#include <string>

namespace kel::testing {

inline shared_buffer buffer_of(const std::string& bytes) {
    boost::system::error_code ec;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return make_buffer(data, data + bytes.size(), ec);
}

inline std::string text_of(const shared_buffer& buffer) { return std::string(buffer->begin(), buffer->end()); }

// The alias buffer holds the text and its terminating zero.
inline shared_buffer alias_buffer(const std::string& alias) { return buffer_of(alias + '\0'); }

struct test_entry {
    id key;
    network::entry_record record;
};

inline test_entry make_entry(const std::string& alias, const std::string& content, std::uint64_t expiry = 0,
                             std::uint64_t timestamp = 1) {
    test_entry entry{id_of(alias), {}};
    entry.record.content = buffer_of(content);
    entry.record.metadata = network::make_entry_metadata(alias_buffer(alias), entry.record.content, timestamp, expiry);
    return entry;
}

}  // namespace kel::testing
