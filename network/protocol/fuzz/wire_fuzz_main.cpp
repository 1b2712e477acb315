// libFuzzer entry: arbitrary bytes into every decoder of peer input.
#include "network/protocol/fuzz/decode_everything.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kel::fuzz::decode_everything(data, size);
    return 0;
}
