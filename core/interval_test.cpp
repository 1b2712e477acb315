#include "core/interval.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace kel::chord {
namespace {

constexpr std::uint64_t all_ones = ~std::uint64_t{0};
const id one{1, 0, 0, 0};
const id largest{all_ones, all_ones, all_ones, all_ones};

id small(std::uint64_t value) { return id{value, 0, 0, 0}; }

// The oracle measures positions clockwise from begin: x lies d = x - begin
// steps past begin, end lies L = end - begin steps past it (mod 2^256).
// begin equal to end stands for the whole ring.
struct oracle {
    bool contains;
    bool contains_open;
    bool contains_closed_open;
};

oracle expected_membership(const interval& range, const id& x) {
    if (range.begin == range.end) {
        return {true, x != range.begin, true};
    }
    const id d = x - range.begin;
    const id length = range.end - range.begin;
    return {d != id{} && d <= length, d != id{} && d < length, d < length};
}

TEST(interval, membership_matches_a_modular_oracle) {
    struct interval_case {
        const char* name;
        interval range;
    };
    const interval_case cases[] = {
        {"ascending", {small(10), small(20)}},
        {"adjacent", {small(10), small(11)}},
        {"wraps past zero", {largest - small(15), small(5)}},
        {"begin equal to end", {small(7), small(7)}},
        {"whole ring at zero", {id{}, id{}}},
        {"zero to largest", {id{}, largest}},
        {"largest to zero", {largest, id{}}},
        {"upper words", {id{0, 0, 0, 1}, id{0, 0, 1, 0}}},
    };
    for (const auto& c : cases) {
        const interval& r = c.range;
        const std::vector<id> points = {r.begin,       r.end,       r.begin + one, r.begin - one, r.end + one,
                                        r.end - one,   id{},        largest,       small(15),     id{0, 0, 0, 2},
                                        r.begin + (r.end - r.begin) - one - one};
        for (const id& x : points) {
            const oracle expected = expected_membership(r, x);
            EXPECT_EQ(r.contains(x), expected.contains) << c.name << " ]b;e] at " << x.to_string();
            EXPECT_EQ(r.contains_open(x), expected.contains_open) << c.name << " ]b;e[ at " << x.to_string();
            EXPECT_EQ(r.contains_closed_open(x), expected.contains_closed_open)
                << c.name << " [b;e[ at " << x.to_string();
        }
    }
}

TEST(interval, wrapping_interval_holds_zero_and_its_end_but_not_its_begin) {
    const interval wrapping{largest - small(15), small(5)};
    EXPECT_TRUE(wrapping.contains(id{}));
    EXPECT_TRUE(wrapping.contains(small(5)));
    EXPECT_TRUE(wrapping.contains(largest));
    EXPECT_FALSE(wrapping.contains(wrapping.begin));
    EXPECT_FALSE(wrapping.contains(small(6)));
}

TEST(interval, stream_form) {
    std::ostringstream stream;
    stream << std::hex << interval{small(0x1a), id{1, 0, 0, 2}};
    EXPECT_EQ(stream.str(), "0-0-0-1a;2-0-0-1");
}

}  // namespace
}  // namespace kel::chord
