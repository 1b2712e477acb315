// kel::chord::holdings, the one record of what a node holds: for every part
// of the ring, whether the node holds it current (every write the ring
// acknowledged there is in its store) and why. Everything the node answers
// from its store is decided here (arrival_check.hpp); the node changes the
// record only through the transitions below.
//
// The parts, going back from the node around the ring:
// - kept, ]kept_from; self]: its own range ]predecessor; self] and the
//   copies it keeps of its predecessors' ranges, ]p(F); predecessor] for a
//   replication factor F (the whole ring in a ring of at most F nodes);
// - arriving, ]from; to]: a part of what the node owns or keeps whose entries
//   it may hold older than the ring, or not at all;
// - the rest, which other nodes hold: what the node keeps there are strays.
// The node holds current what it keeps and is not arriving, and nothing
// while it stands outside the ring. What it handed to a closer predecessor
// it lists as current to that predecessor's pull, until its next change or
// the new owner, its range arrived, has the entries migrated to it.
//
// Why a part arrives, and what the arrival refuses beside reads:
// - joined: a join, on an empty store or on the store of an earlier run:
//   ]successor; self], writes refused (the successor answers for the range
//   until it takes the node back);
// - paused: the process stood still past the pause limit while the ring
//   went on: ]successor; self] again, the whole ring where the node keeps
//   copies of its successor's range (a ring of at most F nodes), writes
//   refused;
// - took over: the predecessor was lost and one from farther back found:
//   ]new predecessor; lost one], held as current as its owner sent it
//   where the node kept current copies of all of it (kept_as_copies);
//   only a write that went past the node could have left an entry
//   elsewhere. The part arrives from its other holders only: a node
//   farther on has not held it current since the lost one took writes
//   there (unless the node's own range still arrives after a join or a
//   pause: the lost one had handed it no copies yet). Where the lost one
//   owned all of the part when it first asked the node to keep copies,
//   and those had not all arrived, the part arrives as after a join,
//   settled with the successors after the node: they took the lost one's
//   writes before it, and held the part before the lost one joined;
// - alone: the node lost its only peer: what it did not hold current,
//   writes refused, until a peer comes back.
// Arrivals that overlap join into their hull: the farther start, the
// nearer end, writes refused if any refused them, kept as copies only if
// every one was.
//
// An arrival ends with pulls (node::pull_arriving_range): each segment of the
// part (by owner, within what the node keeps) from the first of its other
// holders that holds it current. Where none does, because every holder is
// arriving too (a ring restarted at once, in any order), the holders settle it
// among themselves: each lists what it holds to the others, as do the
// successors farther on that the node asks (one may have taken the range over
// while the nodes before it were down), and the pulls keep the newer of every
// version, removal records included, so the result does not depend on the
// order. A node settles a segment so only where its own store held it before
// (it came back on its store, stood still, or kept current copies of a lost
// predecessor's range, or was sent its writes): a node new to a range, or one
// that took over a range it was never copied, waits for a holder that holds
// it current, and answers "try again later" meanwhile. A node lists for such
// a settlement what lies outside its arriving part, and the segments of it
// for which it found no current holder itself; a segment it is still pulling
// from a current holder it does not list, as its store is about to change.
//
// Tokens: every change of the arriving part moves the generation on; a
// pull, a bring or a successor's word that began under another generation
// changes nothing. The copies kept widen only with the pull of the
// predecessor's latest word: a pull that was asked for before that word,
// or before a pause, widens nothing.
//
// Not thread-safe: the node keeps it beside its arc, under the arc's lock.
#pragma once

#include "core/id.hpp"
#include "core/interval.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kel::chord {

enum class arrival_cause : std::uint8_t { joined, paused, took_over, alone };

// "joined", "paused", "took over", "alone".
const char* cause_text(arrival_cause cause) noexcept;

// What an arrival's pulls achieved, segment by segment.
struct pull_report {
    // Every segment arrived: the arrival ends.
    bool complete = false;
    // The segments whose pulls completed: the node now keeps them current.
    std::vector<interval> pulled;
    // The segments no holder held current, where the pulls found no one to
    // settle with either.
    std::vector<interval> without_current_holder;
};

class holdings {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // Alone, keeping the whole ring current. REQUIRES: factor >= 1.
    holdings(const id& self, std::uint32_t factor);

    // --- Transitions ---

    // Alone and holding the whole ring current: a node that starts without
    // peers, or whose join begins (it stays outside the ring meanwhile).
    void reset();
    // A node without the means to pull (a test's, with no store) has
    // nothing to wait for: no part of it ever arrives.
    void track_arrivals(bool tracks) noexcept { tracks_arrivals_ = tracks; }
    // The node listens before it joins the ring through its peers: until
    // it has joined, nothing it holds is current.
    void stand_outside() noexcept { outside_ = true; }
    void enter_ring() noexcept { outside_ = false; }
    // The join found `successor`, which stands in as predecessor too until
    // the first pass, at `now`. `stored_before`: the node came back on a
    // store that held entries.
    void joined(const id& successor, bool stored_before, time_point now);
    // The process stood still past the pause limit; seen at `now`.
    void paused(const id& successor, time_point now);
    // The arc's predecessor became `candidate` (the node itself when the
    // predecessor check failed and no other was found), with `successor`
    // as its successor. `previous_known`: the predecessor it replaces was
    // another node, still in sight (not flagged as unreachable).
    void predecessor_changed(const id& candidate, const id& successor, bool previous_known);
    // The arc's successor became `successor`, with `predecessor` as its
    // predecessor: a node that joined after this one takes its range out
    // of what this node keeps, unless the two form a ring of two.
    void successor_changed(const id& successor, const id& predecessor);
    // The node is its own predecessor and successor now.
    void alone();
    // The predecessor asked the node, at `at`, to keep ]from; predecessor];
    // true when the copies kept narrowed.
    bool asked(const id& from, time_point at);
    // The node handed the entries of `range` to their owner, whose range
    // has arrived: it lists them as current no more.
    void migrated(const interval& range);
    // The pull of a word asked for at `asked_at` brought every copy of
    // ]from; predecessor].
    void copies_arrived(const id& from, time_point asked_at);
    // The successor named the node as its predecessor during `generation`.
    void taken_back_by(const id& successor, std::uint64_t generation);
    // The pulls started for `generation` ended.
    void pulled(std::uint64_t generation, const pull_report& report);

    // --- What the node answers ---

    bool outside() const noexcept { return outside_; }
    bool arriving() const noexcept { return arrival_.has_value(); }
    // x lies in the part kept.
    bool keeps(const id& x) const { return interval{kept_from_, self_}.contains(x); }
    // x is kept, not arriving, and the node is on the ring.
    bool current(const id& x) const;
    // Every identifier of `range` is.
    bool current(const interval& range) const;
    // x lies in the arriving part.
    bool awaits(const id& x) const { return arrival_ && arrival_->part.contains(x); }
    // A client's write of x is refused: x awaits after a join, a pause or
    // the loss of the only peer.
    bool refuses_write(const id& x) const { return awaits(x) && arrival_->writes_refused; }
    // Every part of the arrival was kept as copies.
    bool kept_as_copies() const noexcept { return arrival_ && arrival_->kept_as_copies; }
    // A peer's listing of `range` is answered: the range is current here,
    // or the listing asks for what the node holds to settle a part that no
    // holder holds current (`settling`): strays where the node does not keep
    // the range (unless it arrives on an empty store), and where it keeps
    // the range, only pieces it found no current holder of itself.
    bool answers_listing(const interval& range, bool settling) const;

    // The arriving part as it stands now. REQUIRES: arriving().
    struct arrival_view {
        interval part;
        arrival_cause cause = arrival_cause::joined;  // of its latest widening
        std::uint64_t generation = 0;
        bool may_settle = false;
        // The hull of the parts taken over from lost predecessors, where
        // they are asked of their other holders only.
        std::optional<interval> taken_over;
        // The segments for which the last pulls found no current holder.
        std::vector<interval> without_current_holder;
        std::optional<id> taken_back_by;
    };
    arrival_view arrival() const;
    // Moves on with every change of the arriving part.
    std::uint64_t generation() const noexcept { return generation_; }
    // The start of the part kept, ]kept_from; self].
    const id& kept_from() const noexcept { return kept_from_; }

private:
    struct arrival_state {
        interval part;
        arrival_cause cause = arrival_cause::joined;
        bool writes_refused = false;
        bool kept_as_copies = false;
        bool may_settle = false;
        // A part taken over whose copies had not all arrived here, though
        // the lost one had sent its writes there (settled with the nodes
        // after the node); one that was the range of a lost node the node
        // had no copies of (never settled without its holders).
        bool copied_taken = false;
        bool taken_without_copies = false;
        std::optional<interval> taken_over;
        std::vector<interval> without_current_holder;
        std::optional<id> taken_back_by;
    };

    // The part becomes ]from; to] joined with what arrived before.
    // REQUIRES: to lies in ]from; self], or from is self.
    void widen(const interval& part, arrival_cause cause, bool kept_as_copies, bool may_settle);
    // The farther start and the nearer end of two parts before the node.
    interval hull(const interval& a, const interval& b) const;
    // The arrival may settle what no holder holds current.
    static bool settles(const arrival_state& a);
    void end_arrival();
    // ]from; to], the range of a lost predecessor, is the node's now.
    void took_over(const interval& part);
    // ]from; to], which the node owned, is a closer predecessor's now.
    void hand_over(const interval& part);
    // The start of what the node holds current up to itself, ]start; self]
    // (itself: the whole ring); none when the node itself is arriving.
    std::optional<id> current_start() const;
    // The kept part narrows to ]from; self] when from lies inside it.
    bool narrow_kept(const id& from);
    // The kept part grows to ]from; self] when from lies beyond it.
    void widen_kept(const id& from);

    const id self_;
    const std::uint32_t factor_;
    bool tracks_arrivals_ = true;
    bool outside_ = false;
    // The node held current data before: it started alone, came back on a
    // store that held entries, or some arrival of it ended. Its store then
    // holds what it held, and it may settle a part with the other holders.
    bool held_before_ = true;
    id kept_from_;
    // The start of the range the node last owned: its predecessor's, kept
    // while the predecessor is unknown, so that the one found later brings
    // the range between them.
    id owned_from_;
    std::optional<arrival_state> arrival_;
    // What the node owned and held current before closer predecessors took
    // it, one after the other: it lists that as current to the new owners'
    // pulls, with a factor of 1 too, where it keeps no copies of it, until
    // each new owner asks for the migration of its range.
    std::vector<interval> handed_over_;
    std::uint64_t generation_ = 0;
    // The last request to keep copies: of ]asked_from; asked_by], by
    // asked_by, the predecessor then; first_asked_from starts the first
    // request of asked_by.
    id asked_from_;
    id asked_by_;
    id first_asked_from_;
    time_point asked_at_ = time_point::min();
};

}  // namespace kel::chord
