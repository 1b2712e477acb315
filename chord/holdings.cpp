#include "chord/holdings.hpp"

#include <algorithm>

namespace kel::chord {

namespace {

// Of two starts of parts that end at or before `self`, the one farther back;
// a start at self stands for the whole ring, the farthest of all.
id farther_start(const id& a, const id& b, const id& self) {
    if (a == self || b == self) return self;
    return interval{b, self}.contains(a) ? b : a;
}

// Of two ends of parts that lie before `self`, the one nearer to it.
id nearer_end(const id& a, const id& b, const id& self) {
    if (a == self || b == self) return self;
    return interval{a, self}.contains(b) ? b : a;
}

bool refuses_writes(arrival_cause cause) { return cause != arrival_cause::took_over; }

// Adds `segment` to `segments`, joined with one it continues or that
// continues it.
void add_segment(std::vector<interval>& segments, const interval& segment) {
    for (interval& known : segments) {
        if (covers(known, segment)) return;
        if (known.end == segment.begin) {
            known.end = segment.end;
            return;
        }
        if (segment.end == known.begin) {
            known.begin = segment.begin;
            return;
        }
    }
    segments.push_back(segment);
}

}  // namespace

const char* cause_text(arrival_cause cause) noexcept {
    switch (cause) {
        case arrival_cause::joined: return "joined";
        case arrival_cause::paused: return "paused";
        case arrival_cause::took_over: return "took over";
        case arrival_cause::alone: return "alone";
    }
    return "unknown";
}

holdings::holdings(const id& self, std::uint32_t factor) : self_(self), factor_(std::max<std::uint32_t>(factor, 1)) {
    reset();
}

void holdings::reset() {
    kept_from_ = owned_from_ = asked_from_ = asked_by_ = first_asked_from_ = self_;
    held_before_ = true;
    handed_over_.clear();
    end_arrival();
}

void holdings::joined(const id& successor, bool stored_before, time_point now) {
    kept_from_ = owned_from_ = asked_from_ = successor;
    asked_by_ = self_;
    asked_at_ = now;
    held_before_ = stored_before;
    if (successor == self_) return;
    widen({successor, self_}, arrival_cause::joined, false, stored_before);
}

void holdings::paused(const id& successor, time_point now) {
    // Alone, nobody took writes without the node.
    if (successor == self_) return;
    asked_at_ = now;
    // Everything it keeps arrives again, the copies of its successor's
    // range too where it keeps them.
    const interval part = keeps(successor) ? interval{self_, self_} : interval{successor, self_};
    widen(part, arrival_cause::paused, false, held_before_);
}

void holdings::predecessor_changed(const id& candidate, const id& successor, bool previous_known) {
    if (candidate == self_) {
        // The predecessor check failed and no other was found. Unless the
        // successor is gone too, the arc stays invalid until a pass finds
        // one; owned_from_ stays, so that the one found brings the range
        // between them.
        if (successor == self_) alone();
        return;
    }
    const id previous = owned_from_;
    owned_from_ = candidate;
    if (previous == candidate) return;
    if (previous != self_ && interval{candidate, self_}.contains_open(previous)) {
        handed_over_.clear();
        took_over({candidate, previous});
        return;
    }
    // Alone, the node owned everything; the candidate's range starts after
    // the successor the node knows, if any.
    hand_over({previous != self_ || successor == self_ ? previous : successor, candidate});
    // A closer predecessor takes part of the node's range. With a factor
    // above 1 the node keeps copies of that part, as current as it held
    // it, and the new owner's writes keep them so; the copies of the range
    // before the old predecessor go (with a factor above 2 until the
    // predecessor's next word says how far back to keep). A node that was
    // alone keeps the whole ring in the ring of two it now forms. One that
    // had lost sight of its predecessor keeps its own range only.
    const bool ring_of_two = successor == self_ || successor == candidate;
    if (previous == self_ && ring_of_two && factor_ > 1) return;
    narrow_kept(factor_ == 1 || previous == self_ || !previous_known ? candidate : previous);
}

void holdings::successor_changed(const id& successor, const id& predecessor) {
    if (successor != self_ && successor != predecessor) narrow_kept(successor);
}

void holdings::hand_over(const interval& part) {
    // What it held current there stays so until the new owner has pulled
    // it: nobody writes there meanwhile, as the new owner refuses writes
    // while its range arrives.
    if (!current(part)) {
        handed_over_.clear();
    } else {
        // The parts handed over before stay listed until their new owners
        // ask for their migration.
        add_segment(handed_over_, part);
    }
}

void holdings::migrated(const interval& range) {
    std::vector<interval> left;
    for (const interval& part : handed_over_) {
        for (const interval& piece : difference(part, range)) left.push_back(piece);
    }
    handed_over_ = std::move(left);
}

void holdings::took_over(const interval& part) {
    // Where the node kept current copies of all of the lost one's range, it
    // holds it as current as its owner sent it.
    const bool kept = current(part);
    // The lost one owned all of the part when it first asked the node to
    // keep copies: the successors it had before the node held the part up
    // to that request, and the node has its writes since. A part it took
    // over later from a node lost before it only the two lost ones held.
    const bool copied_to = factor_ > 1 && asked_by_ == part.end && first_asked_from_ != part.end &&
                           covers({first_asked_from_, part.end}, part);
    const bool new_to_the_ring = arrival_ && arrival_->writes_refused;
    widen(part, arrival_cause::took_over, kept, kept || copied_to);
    if (!arrival_) return;
    arrival_state& a = *arrival_;
    // A part the node was not copied to, the range of a lost node farther
    // back, waits for its holders.
    if (!kept && !copied_to) a.taken_without_copies = true;
    if (copied_to && !kept) a.copied_taken = true;
    // A node whose own range still arrives after a join, a pause or the
    // loss of its only peer asks the nodes farther on for this part too:
    // the lost one had not handed it copies yet, and that is where the
    // range was before. So does one whose copies had not all arrived.
    if (!new_to_the_ring && (kept || !copied_to)) {
        auto& taken = a.taken_over;
        taken = taken ? hull(*taken, part) : part;
    }
    // The copies before it came through the lost one, which may have died
    // with writes of them on their way: they are current again once the new
    // predecessor has had them copied here.
    kept_from_ = part.begin;
}

void holdings::alone() {
    owned_from_ = asked_from_ = asked_by_ = self_;
    // What it holds current up to itself stays so; the rest of the ring,
    // which it now owns, arrives from the first peer back.
    const std::optional<id> from = outside_ ? std::nullopt : current_start();
    if (from == self_) return;
    widen({self_, from.value_or(self_)}, arrival_cause::alone, false, held_before_);
    kept_from_ = self_;
}

bool holdings::asked(const id& from, time_point at) {
    if (asked_by_ != owned_from_) first_asked_from_ = from;
    asked_from_ = from;
    asked_by_ = owned_from_;
    asked_at_ = at;
    return narrow_kept(from);
}

void holdings::copies_arrived(const id& from, time_point asked_at) {
    if (from != asked_from_ || asked_at < asked_at_) return;
    widen_kept(from);
}

void holdings::taken_back_by(const id& successor, std::uint64_t generation) {
    if (arrival_ && generation == generation_) arrival_->taken_back_by = successor;
}

void holdings::pulled(std::uint64_t generation, const pull_report& report) {
    if (!arrival_ || generation != generation_) return;
    if (!report.complete) {
        for (const interval& segment : report.without_current_holder) {
            add_segment(arrival_->without_current_holder, segment);
        }
        // What arrived up to the node is current already: the part ends
        // before it, and the pulls of the rest go on under the same token.
        for (bool shrank = true; shrank;) {
            shrank = false;
            for (const interval& segment : report.pulled) {
                if (segment.end == arrival_->part.end && !covers(segment, arrival_->part)) {
                    arrival_->part.end = segment.begin;
                    shrank = true;
                }
            }
        }
        return;
    }
    // The node now keeps what it held current up to itself and what
    // arrived beyond it, segment after segment back from the node; a part
    // of the arrival that no segment brought is not the node's to keep.
    std::optional<id> from = current_start();
    for (bool grew = true; grew && from != self_;) {
        grew = false;
        for (const interval& segment : report.pulled) {
            const bool reaches = from ? segment.end == *from || interval{*from, self_}.contains(segment.end)
                                      : segment.end == self_;
            const bool beyond = !from || (segment.begin != *from && (segment.begin == self_ ||
                                                                     !interval{*from, self_}.contains(segment.begin)));
            if (reaches && beyond) {
                from = segment.begin;
                grew = true;
            }
        }
    }
    kept_from_ = from.value_or(owned_from_);
    held_before_ = true;
    end_arrival();
}

std::optional<id> holdings::current_start() const {
    if (!arrival_) return kept_from_;
    const interval& part = arrival_->part;
    // An arrival reaching the node leaves nothing current up to it; one
    // that ends before it leaves what lies after its end.
    if (part.end == self_ || part.begin == part.end) return std::nullopt;
    return keeps(part.end) ? part.end : kept_from_;
}

bool holdings::current(const id& x) const { return !outside_ && keeps(x) && !awaits(x); }

bool holdings::current(const interval& range) const {
    if (outside_ || !covers({kept_from_, self_}, range)) return false;
    return !arrival_ || intersection(range, arrival_->part).empty();
}

bool holdings::answers_listing(const interval& range, bool settling) const {
    const bool handed_over = std::any_of(handed_over_.begin(), handed_over_.end(),
                                         [&](const interval& part) { return covers(part, range); });
    if (current(range) || (!outside_ && handed_over)) return true;
    if (!settling || outside_) return false;
    // Where the node does not keep the range it holds only strays: what it
    // held before its record narrowed or began (a node back on its store).
    // It lists them as they stand, as every holder of a part that no
    // holder holds current does; the settlement keeps the newest of every
    // version. Only a node that joined on an empty store and is still
    // arriving holds nothing worth listing, unless it took over a range
    // whose writes it was sent.
    if (!covers({kept_from_, self_}, range) && arrival_ && !settles(*arrival_)) return false;
    if (!arrival_) return true;
    // What the node keeps of the arriving part it lists only where it found
    // no current holder itself.
    const auto& settled = arrival_->without_current_holder;
    for (const interval& arriving : intersection(range, arrival_->part)) {
        for (const interval& piece : intersection(arriving, {kept_from_, self_})) {
            if (std::none_of(settled.begin(), settled.end(),
                             [&](const interval& segment) { return covers(segment, piece); })) {
                return false;
            }
        }
    }
    return true;
}

holdings::arrival_view holdings::arrival() const {
    const arrival_state& a = *arrival_;
    return {a.part, a.cause, generation_, settles(a), a.taken_over, a.without_current_holder, a.taken_back_by};
}

void holdings::widen(const interval& part, arrival_cause cause, bool kept_as_copies, bool may_settle) {
    if (!tracks_arrivals_) return;
    // What it handed over may be older than the ring now.
    handed_over_.clear();
    ++generation_;
    if (!arrival_) {
        arrival_ = arrival_state{
            part, cause, refuses_writes(cause), kept_as_copies, may_settle, false, false, {}, {}, {}};
        return;
    }
    arrival_state& a = *arrival_;
    a.cause = cause;
    a.part = hull(a.part, part);
    a.writes_refused = a.writes_refused || refuses_writes(cause);
    // After a join or a pause the successor answered for all of the node's
    // range meanwhile, the part taken over too.
    if (cause == arrival_cause::joined || cause == arrival_cause::paused) a.taken_over.reset();
    a.kept_as_copies = a.kept_as_copies && kept_as_copies;
    a.may_settle = a.may_settle && may_settle;
    // Alone, the node lost the nodes after it that took the lost one's
    // writes before it.
    if (cause == arrival_cause::alone) a.copied_taken = false;
    // A pull under way may have listed the part before this change: the
    // neighbours must take the node back, and every holder answer, again.
    a.without_current_holder.clear();
    a.taken_back_by.reset();
}

interval holdings::hull(const interval& a, const interval& b) const {
    return {farther_start(a.begin, b.begin, self_), nearer_end(a.end, b.end, self_)};
}

bool holdings::settles(const arrival_state& a) {
    // Where none of the nodes that took the lost one's writes holds its
    // range current, they settle it, even after a join on an empty store.
    return a.may_settle || (a.copied_taken && !a.taken_without_copies);
}

void holdings::end_arrival() {
    if (!arrival_) return;
    arrival_.reset();
    ++generation_;
}

bool holdings::narrow_kept(const id& from) {
    // A start at the node itself is the whole ring (a ring of two with
    // factor 2), which only widens.
    if (from == self_ || from == kept_from_ || (kept_from_ != self_ && !keeps(from))) return false;
    kept_from_ = from;
    return true;
}

void holdings::widen_kept(const id& from) {
    if (from == self_ || (kept_from_ != self_ && !keeps(from))) kept_from_ = from;
}

}  // namespace kel::chord
