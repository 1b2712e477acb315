// A bounded random-input run over every decoder of peer input, so that CTest
// exercises them under the sanitizers even where libFuzzer is not built:
// pure noise, and valid frames with bytes flipped, dropped and cut.
#include "network/protocol/fuzz/decode_everything.hpp"

#include "network/protocol/testing/bytes.hpp"
#include "network/protocol/testing/random_messages.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kel::fuzz {
namespace {

testing::bytes frame_of(const chord::chord_message& message) {
    serialization::gather_list out;
    buffer<scalable_allocator> scratch;
    EXPECT_FALSE(network::marshal_chord_message(out, scratch, message));
    return testing::gathered(out);
}

// Each input goes into an exactly sized heap block, so that the address
// sanitizer sees any read past it.
void decode_copy(const testing::bytes& input) {
    const testing::bytes copy(input);
    decode_everything(copy.data(), copy.size());
}

TEST(wire_fuzz, noise) {
    std::mt19937 random(12345);
    for (int i = 0; i < 3000; ++i) {
        testing::bytes input(random() % 200);
        for (auto& b : input) b = static_cast<std::uint8_t>(random());
        // Often a valid header, so that the payload decoders are reached.
        if (input.size() > 2 && random() % 2) {
            input[0] = 0x0E;
            input[1] = 0x00;
        }
        decode_copy(input);
    }
}

TEST(wire_fuzz, mutated_frames) {
    testing::random_filler filler(777);
    std::mt19937 random(54321);
    for (int i = 0; i < 2000; ++i) {
        chord::chord_message message;
        filler.fill(message);
        testing::bytes input = frame_of(message);
        switch (random() % 3) {
        case 0:
            for (int flips = 0; flips < 3; ++flips)
                input[random() % input.size()] = static_cast<std::uint8_t>(random());
            break;
        case 1:
            input.erase(input.begin() + random() % input.size());
            break;
        default:
            input.resize(random() % input.size());
            break;
        }
        decode_copy(input);
    }
}

}  // namespace
}  // namespace kel::fuzz
