// Where the segments of an arriving part are pulled from: node 50 on rings
// of nodes 10, 30, 50, 70, 90 (successors 70, 90, 10, ...; predecessors 30,
// 10, 90, ...), or fewer.
#include "chord/arrival_plan.hpp"
#include "chord/testing/ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kel::chord {
namespace {

using testing::top_id;
using testing::top_node;

// Keeps the given order, which plan_arrival reads as nearest first. The id doubles as the port, so
// it must fit 16 bits.
std::vector<node_info> nodes(const std::vector<std::uint64_t>& ids) {
    std::vector<node_info> result;
    for (const std::uint64_t n : ids) result.push_back(top_node(n, static_cast<std::uint16_t>(n)));
    return result;
}

// "]from;to] asked a,b,c (holders 2)", with identifiers as their top words.
std::string text(const arrival_segment& segment) {
    const auto top = [](const id& x) { return std::to_string(x.w3); };
    std::string asked;
    // With nobody to ask, the list stays empty and two spaces remain before the bracket, as the
    // expected "asked  (holders 0)" has it.
    for (const node_info& node : segment.asked) asked += (asked.empty() ? "" : ",") + top(node.id);
    return "]" + top(segment.range.begin) + ";" + top(segment.range.end) + "] asked " + asked + " (holders " +
           std::to_string(segment.holders) + ")";
}

TEST(arrival_plan, each_segment_is_asked_of_its_holders_first) {
    struct plan_case {
        const char* name;
        std::vector<std::uint64_t> predecessors;
        std::vector<std::uint64_t> successors;
        bool whole_ring;
        bool partial;
        std::uint32_t factor;
        interval part;
        std::vector<std::string> expected;
        // Left out by the cases in which nothing was taken over from a lost predecessor.
        std::optional<interval> taken_over = std::nullopt;
    };
    // Wraps past the top of the ring. With factor 3 the plan stops at p(3) = 90, so ]70;90]
    // appears in no expected segment.
    const interval joined{top_id(70), top_id(50)};
    // Serves both as the part and as what was taken over. The holders asked are then the first
    // max(F, 2) - 2 successors: none for factors 1 and 2, node 70 for factor 3.
    const interval lost_30{top_id(10), top_id(30)};
    // Segments are expected in planning order: the own range, its taken-over piece first, then the
    // predecessors' ranges from the nearest. With factor 3, ]10;30] has k = 1: node 30, then 3 - 1
    // - 1 = 1 successor, 70. For ]90;10], k = 2 and nodes 10 and 30 leave no room for a successor.
    // In the ring of three, k = 2 gives ]50;70], which ]70;50] does not overlap, so only two
    // segments remain.
    const std::vector<plan_case> cases = {
        {"factor 1: the own range only", {30}, {70, 90, 10}, false, false, 1, joined,
         {"]30;50] asked 70,90,10 (holders 1)"}},
        {"factor 2: the own range and 30's", {30, 10}, {70, 90, 10}, false, false, 2, joined,
         {"]30;50] asked 70,90,10 (holders 1)", "]10;30] asked 30 (holders 1)"}},
        {"factor 3", {30, 10, 90}, {70, 90, 10}, false, false, 3, joined,
         {"]30;50] asked 70,90,10 (holders 2)", "]10;30] asked 30,70 (holders 2)", "]90;10] asked 10,30 (holders 2)"}},
        // Nobody farther on held it since the lost one took writes there.
        {"a lost predecessor's range, factor 1", {10}, {70, 90}, false, false, 1, lost_30, {"]10;30] asked  (holders 0)"},
         lost_30},
        {"a lost predecessor's range", {10, 90}, {70, 90}, false, false, 2, lost_30, {"]10;30] asked  (holders 0)"}, lost_30},
        {"a lost predecessor's range, factor 3", {10, 90, 70}, {70, 90}, false, false, 3, lost_30,
         {"]10;30] asked 70 (holders 1)"}, lost_30},
        {"joined, then its predecessor lost: the rest of the own range as after a join", {10}, {70, 90}, false, false, 1,
         interval{top_id(10), top_id(50)}, {"]10;30] asked  (holders 0)", "]30;50] asked 70,90 (holders 1)"}, lost_30},
        {"a ring of two with factor 2: everything", {70}, {70}, true, false, 2, interval{top_id(50), top_id(50)},
         {"]70;50] asked 70 (holders 1)", "]50;70] asked 70 (holders 1)"}},
        {"a ring of three with factor 3", {30, 70}, {70, 30}, true, false, 3, interval{top_id(70), top_id(50)},
         {"]30;50] asked 70,30 (holders 2)", "]70;30] asked 30,70 (holders 2)"}},
        {"the walk failed: the rest from the predecessor alone", {30}, {70}, false, true, 2, joined,
         {"]30;50] asked 70 (holders 1)", "]70;30] asked 30 (holders 1)"}},
        {"no predecessor", {}, {70}, false, false, 2, joined, {}},
    };
    for (const plan_case& c : cases) {
        neighbourhood around;
        around.self = top_node(50, 50);
        around.predecessors = nodes(c.predecessors);
        around.successors = nodes(c.successors);
        around.whole_ring = c.whole_ring;
        around.partial = c.partial;
        std::vector<std::string> planned;
        for (const arrival_segment& segment : plan_arrival(around, c.factor, c.part, c.taken_over)) planned.push_back(text(segment));
        // The order of segments and of the nodes within each counts too. A mismatch does not stop
        // the remaining cases.
        EXPECT_EQ(planned, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kel::chord
