// Expiry times that do not fit in the microseconds a node keeps are refused
// by every function that converts one, before any work: the handles here
// are not connected, so a time that passes answers "not connected" (27).
#include "api/kel_api.h"
#include "api/testing/library_environment.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr int invalid_argument = 24;
constexpr int not_connected = 27;

// The last second whose microseconds fit in a signed 64-bit count.
constexpr std::int64_t last_second = std::numeric_limits<std::int64_t>::max() / 1000000;

class expiry_time_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kel_open(&handle_, kel_p_tcp), 0); }
    void TearDown() override { kel_close(handle_); }

    kel_handle_t handle_ = nullptr;
};

TEST_F(expiry_time_test, times_beyond_the_microsecond_range_or_negative_are_refused) {
    const char content[] = "x";
    const void* out = nullptr;
    std::size_t size = 0;
    const std::vector<std::pair<const char*, std::function<int(std::int64_t)>>> functions = {
        {"put", [&](std::int64_t t) { return kel_put(handle_, "a", content, 1, t); }},
        {"update", [&](std::int64_t t) { return kel_update(handle_, "a", content, 1, t); }},
        {"get_buffer_update",
         [&](std::int64_t t) { return kel_get_buffer_update(handle_, "a", content, 1, t, &out, &size); }},
        {"compare_and_swap",
         [&](std::int64_t t) { return kel_compare_and_swap(handle_, "a", content, 1, content, 1, t, &out, &size); }},
        {"expires_at", [&](std::int64_t t) { return kel_expires_at(handle_, "a", t); }},
        {"expires_from_now", [&](std::int64_t t) { return kel_expires_from_now(handle_, "a", t); }},
    };
    const struct {
        const char* name;
        std::int64_t seconds;
        int expected;
    } times[] = {
        {"no expiry", 0, not_connected},
        {"one second", 1, not_connected},
        {"negative", -1, invalid_argument},
        {"most negative", std::numeric_limits<std::int64_t>::min(), invalid_argument},
        {"first second past the range", last_second + 1, invalid_argument},
        {"2^64 - 1 read as signed", static_cast<std::int64_t>(UINT64_MAX), invalid_argument},
        {"2^63 - 1", std::numeric_limits<std::int64_t>::max(), invalid_argument},
        // Wraps to a time in the past when multiplied in 64 bits.
        {"2^63 / 10^6 * 2", 2 * (last_second + 1), invalid_argument},
    };
    for (const auto& function : functions) {
        for (const auto& time : times) {
            EXPECT_EQ(function.second(time.seconds), time.expected) << function.first << ", " << time.name;
        }
    }
    EXPECT_EQ(kel_expires_at(handle_, "a", last_second), not_connected);
    // From now, the current time counts into the range.
    EXPECT_EQ(kel_expires_from_now(handle_, "a", last_second), invalid_argument);
    EXPECT_EQ(kel_expires_from_now(handle_, "a", last_second - 2 * std::time(nullptr)), not_connected);
}

}  // namespace
