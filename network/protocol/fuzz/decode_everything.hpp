// Feeds arbitrary bytes to every decoder that reads what a peer sends: the
// frame reader (in uneven reads), the frame and message decoders, and the
// record readers. Shared by the libFuzzer target and the random-input test.
#pragma once

#include "network/protocol/frame.hpp"
#include "network/protocol/marshal.hpp"
#include "network/protocol/records.hpp"

#include <algorithm>
#include <cstring>

namespace kel::fuzz {

// Plays `data` into a frame reader with reads of varying sizes and decodes
// each frame that completes. Small limits keep allocations small.
inline void read_frames(const std::uint8_t* data, std::size_t size) {
    network::frame_reader reader(16, 1 << 16);
    if (reader.start()) return;
    std::size_t position = 0;
    for (std::size_t round = 0;; ++round) {
        while (reader.complete()) {
            serialization::input_window frame = reader.frame();
            chord::chord_message message;
            (void)network::unmarshal_frame(frame, message);
            if (reader.next_frame()) return;
        }
        const auto area = reader.read_area();
        const std::size_t n = std::min({area.size(), size - position, round % 7 + 1});
        if (n == 0) return;
        std::memcpy(area.data(), data + position, n);
        position += n;
        if (reader.on_read({}, n)) return;
    }
}

inline void decode_everything(const std::uint8_t* data, std::size_t size) {
    read_frames(data, size);

    serialization::input_window in(data, size);
    chord::chord_message message;
    (void)network::unmarshal_frame(in, message);

    in = serialization::input_window(data, size);
    (void)chord::unmarshal_message(in, message);

    in = serialization::input_window(data, size);
    network::entry_record record;
    (void)serialization::unmarshal_entry_record(in, record);

    in = serialization::input_window(data, size);
    node_status status;
    (void)serialization::unmarshal_node_status(in, status);

    in = serialization::input_window(data, size);
    std::vector<std::string> aliases;
    (void)serialization::unmarshal_alias_list(in, aliases);

    in = serialization::input_window(data, size);
    std::vector<id> ids;
    (void)serialization::unmarshal_id_list(in, ids);
}

}  // namespace kel::fuzz
