// The record of what a node holds, through its transitions: node 50,
// factor 2, its predecessor 30 and successor 90 (or 90 alone in a ring of
// two). Each case walks the record through a sequence of ring changes and
// says, for points of the ring, what the node holds there.
#include "chord/holdings.hpp"
#include "chord/testing/ids.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kel::chord {
namespace {

using testing::top_id;
using clock_type = std::chrono::steady_clock;

enum class part_state { current, arriving, arriving_refusing_writes, not_kept, outside };

std::string state_text(part_state value) {
    constexpr const char* names[] = {"current", "arriving", "arriving, writes refused", "not kept", "outside"};
    return names[static_cast<int>(value)];
}

part_state state_of_point(const holdings& record, std::uint64_t x) {
    const id point = top_id(x);
    if (record.current(point)) return part_state::current;
    if (record.awaits(point)) return record.refuses_write(point) ? part_state::arriving_refusing_writes : part_state::arriving;
    return record.keeps(point) ? part_state::outside : part_state::not_kept;
}

const clock_type::time_point start_time = clock_type::now();
clock_type::time_point seconds_in(int seconds) { return start_time + std::chrono::seconds(seconds); }

interval arc_between(std::uint64_t from, std::uint64_t to) { return {top_id(from), top_id(to)}; }

// Node 50 between 30 and 90, its copies of ]10; 30] kept.
void record_between_30_and_90(holdings& r) {
    r.predecessor_changed(top_id(30), top_id(90), true);
    r.asked(top_id(10), seconds_in(1));
    r.copies_arrived(top_id(10), seconds_in(1));
}

// A ring of two with 90: 90 asked the node to keep ]50; 90] as well.
void record_in_ring_of_two(holdings& r) {
    r.predecessor_changed(top_id(90), top_id(90), true);
    r.asked(top_id(50), seconds_in(1));
    r.copies_arrived(top_id(50), seconds_in(1));
}

// Every pull of the arrival as it stands completes.
void record_arrival(holdings& r, std::vector<interval> pulled) {
    pull_report report;
    report.complete = true;
    report.pulled = std::move(pulled);
    r.pulled(r.generation(), report);
}

struct point_probe {
    std::uint64_t point;
    part_state expected;
};

struct sequence_case {
    const char* name;
    std::function<void(holdings&)> steps;
    std::vector<point_probe> probes;
};

TEST(holdings, what_the_node_holds_after_each_sequence_of_changes) {
    using h = part_state;
    const std::vector<sequence_case> cases = {
        {"alone from the start", [](holdings&) {}, {{40, h::current}, {70, h::current}}},
        {"outside the ring", [](holdings& r) { r.stand_outside(); }, {{40, h::outside}, {70, h::outside}}},
        {"settled", record_between_30_and_90, {{40, h::current}, {20, h::current}, {5, h::not_kept}, {70, h::not_kept}}},
        {"joined", [](holdings& r) { r.joined(top_id(90), true, seconds_in(0)); },
         {{40, h::arriving_refusing_writes}, {70, h::not_kept}}},
        {"joined, arrived",
         [](holdings& r) {
             r.joined(top_id(90), true, seconds_in(0));
             r.predecessor_changed(top_id(30), top_id(90), true);
             record_arrival(r, {arc_between(30, 50), arc_between(10, 30)});
         },
         {{40, h::current}, {20, h::current}, {5, h::not_kept}}},
        {"paused", [](holdings& r) { record_between_30_and_90(r); r.paused(top_id(90), seconds_in(2)); },
         {{40, h::arriving_refusing_writes}, {20, h::arriving_refusing_writes}, {70, h::not_kept}}},
        {"paused in a ring of two: everything arrives",
         [](holdings& r) { record_in_ring_of_two(r); r.paused(top_id(90), seconds_in(2)); },
         {{40, h::arriving_refusing_writes}, {70, h::arriving_refusing_writes}}},
        {"lost predecessor, not kept",
         [](holdings& r) { r.predecessor_changed(top_id(30), top_id(90), true); r.predecessor_changed(top_id(10), top_id(90), true); },
         {{40, h::current}, {20, h::arriving}, {5, h::not_kept}}},
        {"lost predecessor, kept as copies",
         [](holdings& r) { record_between_30_and_90(r); r.predecessor_changed(top_id(10), top_id(90), true); },
         {{40, h::current}, {20, h::arriving}}},
        // The check fails, the node makes itself its predecessor, and the
        // next pass finds 10: ]10; 30] was the lost one's.
        {"predecessor reset to the node, then found farther back",
         [](holdings& r) {
             record_between_30_and_90(r);
             r.predecessor_changed(top_id(50), top_id(90), true);
             r.predecessor_changed(top_id(10), top_id(90), true);
         },
         {{40, h::current}, {20, h::arriving}}},
        {"a closer predecessor from alone keeps the whole ring with factor 2",
         [](holdings& r) { r.predecessor_changed(top_id(90), top_id(90), true); }, {{40, h::current}, {70, h::current}}},
        // The live node of a ring of two that kept its peer's range.
        {"ring of two, peer lost", [](holdings& r) { record_in_ring_of_two(r); r.alone(); },
         {{40, h::current}, {70, h::current}}},
        // Its own range arrived after a pause, its copies of the peer's not:
        // it answers the first.
        {"ring of two, paused, own range arrived, then peer lost",
         [](holdings& r) {
             record_in_ring_of_two(r);
             r.paused(top_id(90), seconds_in(2));
             pull_report own;
             own.pulled = {arc_between(90, 50)};
             r.pulled(r.generation(), own);
             r.alone();
         },
         {{40, h::current}, {70, h::arriving_refusing_writes}}},
        // Back on its store, its range arrived; its peer's never came.
        {"ring of two, joined, arrived, then peer lost",
         [](holdings& r) {
             r.joined(top_id(90), true, seconds_in(0));
             record_arrival(r, {arc_between(90, 50)});
             r.alone();
         },
         {{40, h::current}, {70, h::arriving_refusing_writes}}},
        {"lost predecessor, then left alone",
         [](holdings& r) {
             r.predecessor_changed(top_id(30), top_id(90), true);
             r.predecessor_changed(top_id(10), top_id(90), true);
             r.predecessor_changed(top_id(50), top_id(50), true);
         },
         {{40, h::current}, {20, h::arriving_refusing_writes}, {70, h::arriving_refusing_writes}}},
        // A pull asked for before a pause ends after it: it listed what the
        // predecessor part_state before, and widens nothing.
        {"a copy pull asked before a pause",
         [](holdings& r) {
             r.predecessor_changed(top_id(30), top_id(90), true);
             r.asked(top_id(10), seconds_in(1));
             r.paused(top_id(90), seconds_in(2));
             record_arrival(r, {arc_between(30, 50)});
             r.asked(top_id(10), seconds_in(3));
             r.copies_arrived(top_id(10), seconds_in(1));
         },
         {{40, h::current}, {20, h::not_kept}}},
        {"the copy pull of the word after the pause",
         [](holdings& r) {
             r.predecessor_changed(top_id(30), top_id(90), true);
             r.paused(top_id(90), seconds_in(2));
             record_arrival(r, {arc_between(30, 50)});
             r.asked(top_id(10), seconds_in(3));
             r.copies_arrived(top_id(10), seconds_in(3));
         },
         {{40, h::current}, {20, h::current}}},
        // A pull of an earlier arrival ends nothing of a later one.
        {"a pull of an earlier arrival",
         [](holdings& r) {
             r.joined(top_id(90), true, seconds_in(0));
             const std::uint64_t first = r.generation();
             r.paused(top_id(90), seconds_in(2));
             pull_report report;
             report.complete = true;
             report.pulled = {arc_between(90, 50)};
             r.pulled(first, report);
         },
         {{40, h::arriving_refusing_writes}, {70, h::not_kept}}},
    };
    for (const sequence_case& c : cases) {
        holdings record(top_id(50), 2);
        c.steps(record);
        for (const point_probe& p : c.probes) {
            EXPECT_EQ(state_text(state_of_point(record, p.point)), state_text(p.expected)) << c.name << ", at " << p.point;
        }
    }
}

// A peer's listing: answered where the node holds the range current; a
// settling listing also where the node found no current holder itself, or
// holds only strays, never where it still pulls from a current holder nor
// while it arrives on an empty store.
TEST(holdings, which_listings_the_node_answers) {
    holdings record(top_id(50), 2);
    record_between_30_and_90(record);
    EXPECT_TRUE(record.answers_listing(arc_between(30, 50), false)) << "its own range";
    EXPECT_TRUE(record.answers_listing(arc_between(10, 30), false)) << "copies kept";
    EXPECT_FALSE(record.answers_listing(arc_between(50, 90), false)) << "the successor's range";
    EXPECT_TRUE(record.answers_listing(arc_between(50, 90), true)) << "strays only, to settle";

    record.paused(top_id(90), seconds_in(2));
    EXPECT_FALSE(record.answers_listing(arc_between(30, 50), false));
    EXPECT_FALSE(record.answers_listing(arc_between(30, 50), true)) << "it has not looked for a current holder yet";
    pull_report report;
    report.pulled = {arc_between(10, 30)};
    report.without_current_holder = {arc_between(30, 50)};
    record.pulled(record.generation(), report);
    EXPECT_TRUE(record.answers_listing(arc_between(30, 50), true)) << "no holder part_state it current";
    EXPECT_TRUE(record.answers_listing(arc_between(35, 45), true)) << "a piece of it";
    EXPECT_FALSE(record.answers_listing(arc_between(10, 30), true)) << "still arriving from a current holder";
    EXPECT_FALSE(record.answers_listing(arc_between(30, 50), false));
    EXPECT_TRUE(record.answers_listing(arc_between(50, 90), true)) << "strays of a node that held data before";

    record.paused(top_id(90), seconds_in(4));
    EXPECT_FALSE(record.answers_listing(arc_between(30, 50), true)) << "a new arrival looks again";

    record.stand_outside();
    EXPECT_FALSE(record.answers_listing(arc_between(50, 90), true)) << "outside the ring";

    holdings back(top_id(50), 1);
    back.joined(top_id(70), true, seconds_in(1));
    report.pulled = {arc_between(30, 50)};
    report.without_current_holder.clear();
    report.complete = true;
    back.pulled(back.generation(), report);
    ASSERT_FALSE(back.arriving());
    EXPECT_TRUE(back.answers_listing(arc_between(50, 70), true))
        << "back on its store: strays of a range it held before, its own arrival ended";

    holdings empty_store(top_id(50), 2);
    empty_store.joined(top_id(70), false, seconds_in(1));
    EXPECT_FALSE(empty_store.answers_listing(arc_between(50, 70), true)) << "joined on an empty store: no strays";
}

// Factor 1, node 50 between 10 and 90; 20, then 30, join before it. Each
// new owner asks for the migration of its range once the range arrived,
// and takes writes there from then on.
TEST(holdings, what_it_handed_over_is_listed_current_until_the_new_owner_asks_for_migration) {
    holdings record(top_id(50), 1);
    record.predecessor_changed(top_id(10), top_id(90), true);
    record.predecessor_changed(top_id(20), top_id(90), true);
    record.predecessor_changed(top_id(30), top_id(90), true);
    EXPECT_TRUE(record.answers_listing(arc_between(10, 20), false)) << "20's range";
    EXPECT_TRUE(record.answers_listing(arc_between(20, 30), false)) << "30's range";

    record.migrated(arc_between(10, 20));
    EXPECT_FALSE(record.answers_listing(arc_between(10, 20), false)) << "20 holds it current now";
    EXPECT_TRUE(record.answers_listing(arc_between(20, 30), false)) << "30's has not arrived";
    EXPECT_TRUE(record.answers_listing(arc_between(95, 5), false)) << "what lies before 10";
    record.migrated(arc_between(20, 30));
    EXPECT_FALSE(record.answers_listing(arc_between(20, 30), false));

    holdings later(top_id(50), 1);
    later.predecessor_changed(top_id(10), top_id(90), true);
    later.predecessor_changed(top_id(20), top_id(90), true);
    later.predecessor_changed(top_id(30), top_id(90), true);
    later.migrated(arc_between(20, 30));
    later.predecessor_changed(top_id(40), top_id(90), true);
    EXPECT_TRUE(later.answers_listing(arc_between(10, 20), false)) << "20's range, still arriving after 40 joined";
    EXPECT_TRUE(later.answers_listing(arc_between(30, 40), false)) << "40's range";
}

}  // namespace
}  // namespace kel::chord
