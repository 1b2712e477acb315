/*
 * Tests arc membership, intersection, difference and printing on a ring of 2^256 positions.
 * Membership is compared with an oracle that works from distances to begin, a different method
 * from the bound comparisons in interval. Intersection and difference are then judged point by
 * point through contains, so their results rest on the membership test. Many points sit at the
 * ends of the arcs and one step beside them, where open and closed bounds differ.
 */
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
    // Needs its own branch: the length would come out as 0 and describe an empty arc, not the
    // whole ring.
    if (range.begin == range.end) {
        return {true, x != range.begin, true};
    }
    // Modular subtraction turns a wrapping arc into a plain range. For begin 2^256 - 16 and end 5
    // the length is 21; zero has d = 16 and lies inside, 6 has d = 22 and lies outside.
    const id d = x - range.begin;
    const id length = range.end - range.begin;
    // d is 0 only at begin and equals length only at end, so the three forms differ just in how
    // they treat these two values.
    return {d != id{} && d <= length, d != id{} && d < length, d < length};
}

TEST(interval, membership_matches_a_modular_oracle) {
    struct interval_case {
        const char* name;
        interval range;
    };
    // The adjacent arc has no identifier between its ends, so its open form is empty. The
    // upper-words row runs from 2^192 up through zero to 2^128, so it wraps as well.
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

// Every point that lies in both arcs lies in exactly one piece of their
// intersection, and no other point lies in any piece.
TEST(interval, intersection_and_difference_hold_exactly_their_points) {
    struct pair_case {
        const char* name;
        interval a, b;
        std::size_t pieces;
    };
    // With both ends covered, ]10;40] and ]30;20] share ]10;20] and ]30;40], the two-piece result.
    // Touching arcs share nothing, because 20 belongs to the first and is the excluded begin of
    // the second.
    const pair_case cases[] = {
        {"disjoint", {small(10), small(20)}, {small(30), small(40)}, 0},
        {"touching ends", {small(10), small(20)}, {small(20), small(30)}, 0},
        {"overlapping", {small(10), small(30)}, {small(20), small(40)}, 1},
        {"nested", {small(10), small(40)}, {small(20), small(30)}, 1},
        {"equal", {small(10), small(40)}, {small(10), small(40)}, 1},
        {"wrapping past zero", {largest - small(15), small(5)}, {small(1), small(20)}, 1},
        {"both ends covered", {small(10), small(40)}, {small(30), small(20)}, 2},
        {"each wraps", {small(40), small(30)}, {small(50), small(20)}, 1},
        {"whole ring and an arc", {small(7), small(7)}, {small(30), small(20)}, 1},
        {"an arc and the whole ring", {small(30), small(20)}, {id{}, id{}}, 1},
    };
    for (const auto& c : cases) {
        const std::vector<interval> pieces = intersection(c.a, c.b);
        const std::vector<interval> rest = difference(c.a, c.b);
        EXPECT_EQ(pieces.size(), c.pieces) << c.name;
        std::vector<id> points;
        for (const interval& r : {c.a, c.b}) {
            for (const id& x : {r.begin, r.end, r.begin + one, r.begin - one, r.end + one, r.end - one}) points.push_back(x);
        }
        // 15, 25, 35 and 45 fall between the round ends used in the table and so reach the
        // interior of arcs, away from their bounds.
        for (const id& x : {id{}, largest, small(15), small(25), small(35), small(45)}) points.push_back(x);
        for (const id& x : points) {
            // A count, unlike a flag, also catches a point held by two overlapping pieces.
            std::size_t holding = 0;
            for (const interval& piece : pieces) holding += piece.contains(x) ? 1 : 0;
            EXPECT_EQ(holding, c.a.contains(x) && c.b.contains(x) ? 1u : 0u) << c.name << " at " << x.to_string();
            std::size_t left = 0;
            for (const interval& piece : rest) left += piece.contains(x) ? 1 : 0;
            EXPECT_EQ(left, c.a.contains(x) && !c.b.contains(x) ? 1u : 0u) << c.name << " without, at " << x.to_string();
        }
    }
}

TEST(interval, stream_form) {
    std::ostringstream stream;
    stream << std::hex << interval{small(0x1a), id{1, 0, 0, 2}};
    EXPECT_EQ(stream.str(), "0-0-0-1a;2-0-0-1");
}

}  // namespace
}  // namespace kel::chord
