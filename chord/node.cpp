#include "chord/node.hpp"

#include "chord/arc.hpp"
#include "chord/peer_queries.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <vector>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;
using read_lock = std::shared_lock<std::shared_mutex>;
using write_lock = std::unique_lock<std::shared_mutex>;

node::node(const config::configuration& configuration, stop_words words)
    : service<node>("chord node " + configuration.local.chord.node_id.to_string()),
      configuration_(configuration),
      words_(std::move(words)),
      listen_on_(configuration.local.network.listen_on),
      arc_(make_arc(node_info{configuration.local.chord.node_id, {}})),
      stabilizer_(*this),
      finger_fixing_("fingers fixing", std::chrono::seconds(120), *this),
      pause_beat_("pause watch", pause_watch::beat_interval, *this) {
    unbind();
}

node::~node() { stop(); }

error_code node::on_start() {
    stop_in_progress_ = false;
    stopping_.clear();
    // Before the node listens: its first client must not find it serving.
    outside_ring_.store(!configuration_.local.chord.bootstrapping_peers.empty(), std::memory_order_release);
    if (auto error = lookups_.run()) return error;
    if (!configuration_.local.chord.no_stabilization) {
        if (auto error = stabilizer_.run()) return error;
        if (auto error = finger_fixing_.run()) return error;
        pause_watch_.start(pause_watch::clock::now());
        if (auto error = pause_beat_.run()) return error;
    }
    if (auto error = bind(listen_on_)) return error;
    log::log(log_level::info, boost::format("node id is %x") % get_self().id);
    return {};
}

void node::on_stop() {
    // Ends the sleeps and peer requests of a pass or a finger fix under way,
    // so that joining the two threads does not wait for them.
    stopping_.raise();
    pause_beat_.stop();
    pause_watch_.stop();
    finger_fixing_.stop();
    stabilizer_.stop();
    lookups_.stop();
    unbind();
}

bool node::post_lookup(std::function<void()> lookup) { return lookups_.post(std::move(lookup)); }

void node::set_clients_broker(network::clients_broker& broker) {
    broker_transport_ = std::make_unique<broker_transport>(broker);
    transport_ = broker_transport_.get();
}

arc node::get_arc() const {
    read_lock guard(arc_mutex_);
    return arc_;
}

node_info node::get_self() const {
    read_lock guard(arc_mutex_);
    return arc_.self;
}

node_info node::predecessor_info() const {
    read_lock guard(arc_mutex_);
    return arc_.predecessor;
}

node_info node::successor_info() const {
    read_lock guard(arc_mutex_);
    return arc_.successor;
}

void node::bind_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    write_lock guard(arc_mutex_);
    arc_.reset_to_self();
    clear_arriving();
    held_.reset(arc_.self.id);
    arc_.predecessor.endpoint = arc_.self.endpoint = arc_.successor.endpoint = endpoint;
}

error_code node::bind(const boost::asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_unspecified() || endpoint.port() == 0) {
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    bind_endpoint(endpoint);
    // The arc lock is released before the finger lock is taken.
    const arc bound = get_arc();
    reset_fingers(bound);
    log::log(log_level::info, boost::format("node id %x bound to %s") % bound.self.id % endpoint);
    return {};
}

void node::unbind() {
    bind_endpoint(boost::asio::ip::tcp::endpoint());
    const arc unbound = get_arc();
    reset_fingers(unbound);
    log::log(log_level::info, boost::format("node id %x unbound") % unbound.self.id);
}

// Alone, the node owns the whole ring and nobody else holds any of it.
void node::reset_to_self() {
    write_lock guard(arc_mutex_);
    arc_.reset_to_self();
    clear_arriving();
    held_.reset(arc_.self.id);
}

void node::set_neighbours(const node_info& x) {
    write_lock guard(arc_mutex_);
    arc_.predecessor = x;
    arc_.successor = x;
    held_.reset(x.id);
    if (x.id == arc_.self.id) return;
    arrive_refusing_writes(x.id);
}

void node::set_successor(const node_info& x) {
    write_lock guard(arc_mutex_);
    arc_.successor = x;
}

void node::successor_lost(const node_info& lost) {
    write_lock guard(arc_mutex_);
    arc_.successor = arc_.self;
    // A predecessor check that failed before left the node its own
    // predecessor already: nobody else is left either.
    if (arc_.predecessor.id != lost.id && arc_.predecessor.id != arc_.self.id) return;
    arc_.predecessor = arc_.self;
    stand_alone();
}

void node::stand_alone() {
    held_.reset(arc_.self.id);
    // After a join or a pause the node's own range had not arrived: it
    // holds nothing it knows to be current, and the rest of the ring only
    // as old copies or not at all. All of the ring arrives, from the first
    // peer that comes back.
    if (!arriving_.empty() && arriving_.writes_refused()) {
        arrive_refusing_writes(arc_.self.id);
        return;
    }
    // A lost predecessor's range beside an own range kept current is the
    // node's alone, and so is the rest of the ring: the live node of a ring
    // of two goes on serving it, whether or not its predecessor's word has
    // caught up with the copies writes brought it.
    clear_arriving();
}

bool node::predecessor_changed(const node_info& candidate, node_info& previous) {
    if (!candidate.has_endpoint()) return false;
    write_lock guard(arc_mutex_);
    previous = arc_.predecessor;
    if (arc_.predecessor.has_endpoint() && !arc_.in_open_before_self(candidate.id, arc_.predecessor.id)) {
        return false;
    }
    if (candidate.id == arc_.self.id) {
        // Alone again. A node that only lost sight of its predecessor keeps
        // what it held and waits for its range: its arc stays invalid until
        // a pass finds the predecessor, and the copies it kept are no more
        // current than before.
        if (arc_.successor.id == arc_.self.id) stand_alone();
        arc_.predecessor = candidate;
        return true;
    }
    if (!previous.has_endpoint() && previous.id != arc_.self.id && candidate.id != previous.id &&
        !arc_.in_open_before_self(candidate.id, previous.id)) {
        // The predecessor left, and one from farther back brings the range
        // the one that left held. Where the node kept copies of all of it,
        // it holds it as current as its owner sent it; the pull still
        // brings what a write that went past the node left elsewhere.
        widen_arriving(candidate.id, previous.id, held_.holds_all_after(candidate.id, arc_.self.id));
    }
    // A closer predecessor leaves what arrives as it is: the nodes after
    // this one may still be waiting for the part of it they hold, and the
    // entries of ]candidate; self] come through them.
    if (previous.has_endpoint() && previous.id != arc_.self.id && arc_.in_open_before_self(candidate.id, previous.id)) {
        held_.closer_predecessor(previous.id, arc_.self.id);
    } else {
        held_.reset(candidate.id);
    }
    arc_.predecessor = candidate;
    return true;
}

bool node::successor_changed(const node_info& candidate, node_info& previous) {
    if (!candidate.has_endpoint()) return false;
    write_lock guard(arc_mutex_);
    previous = arc_.successor;
    if (!arc_.in_open_after_self(candidate.id, arc_.successor.id)) return false;
    arc_.successor = candidate;
    return true;
}

bool node::invalidate_predecessor(const node_info& x) {
    write_lock guard(arc_mutex_);
    if (arc_.predecessor.id != x.id) return false;
    arc_.predecessor.endpoint = boost::asio::ip::tcp::endpoint();
    return true;
}

bool node::serves(const id& x) const {
    read_lock guard(arc_mutex_);
    return arc_.is_responsible_for(x);
}

bool node::holds_copy(const id& x) const {
    read_lock guard(arc_mutex_);
    return held_.holds(x, arc_.self.id);
}

void node::asked_to_replicate(const node_info& sender, const interval& range) {
    bool narrowed = false;
    {
        write_lock guard(arc_mutex_);
        narrowed = predecessor_asked(sender, range) && held_.asked(range.begin, arc_.self.id);
    }
    // A node joined or came back within what this node held: the successor
    // keeps copies this node no longer keeps current, and this node holds
    // strays. A pass now narrows the successor's part (the replication
    // request) and hands the strays over; in a quiet ring the next pass may
    // be minutes away, and the change reaches no one nearer.
    if (narrowed) request_stabilization();
}

void node::copies_arrived(const node_info& sender, const interval& range) {
    write_lock guard(arc_mutex_);
    if (predecessor_asked(sender, range)) held_.copies_arrived(range.begin);
}

bool node::predecessor_asked(const node_info& sender, const interval& range) const {
    return sender.id == arc_.predecessor.id && sender.endpoint == arc_.predecessor.endpoint &&
           range.end == sender.id;
}

bool node::may_lack(const id& x) const {
    if (!arriving() || !holds_) return false;
    {
        read_lock guard(arc_mutex_);
        if (!arriving_.contains(x)) return false;
    }
    // The store is asked without the arc's lock.
    return !holds_(x);
}

bool node::put_may_replace(const id& x) {
    if (!may_lack(x)) return false;
    node_info successor;
    {
        read_lock guard(arc_mutex_);
        if (!arriving_.only_kept_copies()) return true;
        if (arc_.successor.id == arc_.self.id) return false;
        successor = arc_.successor;
    }
    // Only a write that went past this node could have left x elsewhere,
    // and the node after it took those. A successor that cannot tell
    // leaves the put waiting.
    bool holds = false;
    const error_code error = query_remote_holding(*this, successor, x, sys::high_resolution_now(), holds);
    return error || holds;
}

bool node::awaits(const id& x) const {
    if (!arriving()) return false;
    read_lock guard(arc_mutex_);
    return arriving_.contains(x);
}

bool node::bring(const id& x) {
    if (!keep_copy_ || !arriving()) return false;
    node_info successor;
    {
        read_lock guard(arc_mutex_);
        if (!arriving_.writes_refused() || !arriving_.contains(x) || arriving_.whole_ring() ||
            arriving_.taken_back_by() != arc_.successor.id || !arc_.predecessor.has_endpoint() ||
            !interval{arc_.predecessor.id, arc_.self.id}.contains(x)) {
            return false;
        }
        successor = arc_.successor;
    }
    // A successor whose own range is still arriving refuses to list x, as
    // it refuses the arrival's pull: its copy may be older than the ring's.
    std::vector<id> listed;
    if (query_remote_range(*this, successor, listing_of(x), listed)) return false;
    fetched_entry fetched;
    if (get_remote_entry(*this, successor, x, sys::high_resolution_now(), fetched)) return false;
    if (fetched.error) return fetched.error == make_error_code(kernel_error::not_found);
    return !keep_copy_(x, std::move(fetched.entry));
}

bool node::refuses_write(const id& x) const {
    if (!arriving()) return false;
    read_lock guard(arc_mutex_);
    return arriving_.writes_refused() && arriving_.contains(x);
}

bool node::refuses_listing(const interval& range) const {
    if (!arriving()) return false;
    read_lock guard(arc_mutex_);
    if (arriving_.empty() || arriving_.whole_ring() ||
        std::chrono::steady_clock::now() - arriving_.since() > listing_refusal_limit) {
        return false;
    }
    // Two arcs ]a; b] and ]c; d] meet when the end of one lies in the other.
    const interval part = arriving_.range();
    return part.contains(range.end) || range.contains(part.end);
}

void node::check_pause() {
    const auto now = pause_watch::clock::now();
    if (!pause_watch_.stood_still(now)) return;
    {
        write_lock guard(arc_mutex_);
        // Another thread saw the same pause first.
        if (!pause_watch_.stood_still(now)) return;
        arrive_after_pause();
        pause_watch_.start(now);
    }
    pause_noticed();
}

void node::notice_pause() {
    {
        write_lock guard(arc_mutex_);
        arrive_after_pause();
    }
    pause_noticed();
}

void node::arrive_after_pause() {
    if (arc_.successor.id == arc_.self.id) return;
    arrive_refusing_writes(arc_.successor.id);
    held_.stood_still(arc_.successor.id, arc_.self.id);
}

void node::pause_noticed() {
    log::log(log_level::warning,
             boost::format("the node stood still for more than %d s: what it holds arrives again") %
                 pause_watch::pause_limit.count());
    // In a quiet ring the next pass, which pulls the arrival in, could be
    // minutes away; until then the node answers its range with 18.
    request_stabilization();
}

void node::beat_pause_watch() {
    if (!pause_watch_.beat(pause_watch::clock::now())) check_pause();
}

void node::arrive_refusing_writes(const id& from) {
    widen_arriving(from, arc_.self.id, false);
    if (!arriving_.empty()) arriving_.refuse_writes();
}

// Without a pull nothing would end the arrival: a node without a store
// (a test's) holds nothing to wait for.
void node::widen_arriving(const id& from, const id& to, bool kept_as_copies) {
    if (!arrival_pull_) return;
    arriving_.widen(from, to, arc_.self.id, kept_as_copies);
    any_arriving_.store(true, std::memory_order_release);
}

void node::clear_arriving() {
    arriving_.clear();
    any_arriving_.store(false, std::memory_order_release);
}

// The pulls of one arrival: it ends once each has, complete only when all
// were.
class node::arrival_tally {
public:
    arrival_tally(node& ring, std::uint64_t generation, const interval& range, int pulls)
        : ring_(ring), generation_(generation), range_(range), left_(pulls) {}

    void pulled(bool complete) {
        if (!complete) complete_ = false;
        if (--left_ == 0) ring_.arrival_pulled(generation_, range_, complete_);
    }

private:
    node& ring_;
    const std::uint64_t generation_;
    const interval range_;
    std::atomic<int> left_;
    std::atomic<bool> complete_{true};
};

// Ends one pull once: with its outcome, or as failed when the pull is
// dropped without one (a replicator that stops, fails or refuses it).
class node::arrival_report {
public:
    explicit arrival_report(std::shared_ptr<arrival_tally> tally) : tally_(std::move(tally)) {}
    arrival_report(const arrival_report&) = delete;
    arrival_report& operator=(const arrival_report&) = delete;
    ~arrival_report() {
        if (!reported_) tally_->pulled(false);
    }
    void operator()(bool complete) {
        if (reported_) return;
        reported_ = true;
        tally_->pulled(complete);
    }

private:
    const std::shared_ptr<arrival_tally> tally_;
    bool reported_ = false;
};

error_code node::pull_arriving_range() {
    if (!arrival_pull_ || !arriving()) return {};
    interval part;
    arc own;
    std::uint64_t generation = 0;
    bool taken_back = false;
    {
        read_lock guard(arc_mutex_);
        // Nobody else to pull from: the node is alone, or between passes.
        if (arriving_.empty() || arc_.successor.id == arc_.self.id) return {};
        part = arriving_.range();
        own = arc_;
        generation = arriving_.generation();
        taken_back = arriving_.taken_back_by() == own.successor.id;
    }
    const std::uint32_t factor = std::max<std::uint32_t>(configuration_.global.depot.replication_factor, 1);
    const bool from_predecessor =
        factor > 1 && own.predecessor.has_endpoint() && own.predecessor.id != own.successor.id;
    // A pull under way already: the neighbours are asked again until the
    // successor has taken the node back for the part as it stands (reads
    // wait for that word, bring).
    if (arrival_pull_running_.load() && taken_back) return {};
    bool successor_confirmed = false;
    if (!neighbours_took_back(own, from_predecessor, successor_confirmed)) return {};
    if (successor_confirmed) {
        write_lock guard(arc_mutex_);
        if (arriving_.generation() == generation) arriving_.taken_back_by(own.successor.id);
    }
    if (arrival_pull_running_.exchange(true)) return {};
    // The successor held the node's range while it was away, or before it
    // joined, and holds every part of the arriving one that it keeps
    // copies of: all of it is asked for (a successor that still waits for
    // it itself refuses, and the pull is tried again later). The
    // predecessor holds the copies of the ranges before it, which the
    // successor hands back to their owners and drops: it is asked for
    // ]p(F); p1], or, while it is still arriving itself, the one before it,
    // down to p(F-1).
    std::vector<std::pair<arrival_source, interval>> pulls{{{own.successor, false, 0}, part}};
    if (from_predecessor) {
        const interval held = held_range(part);
        pulls.push_back({{own.predecessor, true, factor - 2}, interval{held.begin, own.predecessor.id}});
    }
    auto tally = std::make_shared<arrival_tally>(*this, generation, part, static_cast<int>(pulls.size()));
    error_code first_error;
    for (const auto& [source, range] : pulls) {
        log::log(log_level::detailed, boost::format("pulling the entries of ]%x] from the %s %s") % range %
                                          (source.toward_predecessors ? "predecessor" : "successor") %
                                          network::endpoint_to_string(source.first.endpoint));
        auto report = std::make_shared<arrival_report>(tally);
        const error_code error = arrival_pull_(source, range, [report](bool complete) { (*report)(complete); });
        if (error && !first_error) first_error = error;
    }
    return first_error;
}

bool node::neighbours_took_back(const arc& own, bool from_predecessor, bool& successor_confirmed) {
    arc reported;
    const bool successor_answered = !ping(own.successor, reported);
    if (successor_answered && reported.predecessor.id != own.self.id) {
        log::log(log_level::detailed, boost::format("the successor does not name this node yet: the pull waits"));
        return false;
    }
    // Until its first pass finds the predecessor, the node takes
    // ]successor; self] for its own: the successor held all of it only in a
    // ring of two.
    successor_confirmed =
        successor_answered && (own.predecessor.id != own.successor.id || reported.successor.id == own.self.id);
    if (from_predecessor && !ping(own.predecessor, reported) && reported.successor.id != own.self.id) {
        log::log(log_level::detailed, boost::format("the predecessor does not name this node yet: the pull waits"));
        // A notice from a node it does not take as its predecessor starts
        // the predecessor's stabilization pass, which finds this node.
        notify(own.predecessor);
        return false;
    }
    return true;
}

void node::arrival_pulled(std::uint64_t generation, const interval& range, bool complete) {
    bool arrived = false;
    if (complete) {
        write_lock guard(arc_mutex_);
        if (arriving_.generation() == generation) {
            clear_arriving();
            arrived = true;
        }
    }
    arrival_pull_running_ = false;
    if (arrived) log::log(log_level::info, boost::format("the entries of ]%x] have arrived") % range);
}

finger_table node::reset_fingers(const arc& own) {
    write_lock guard(fingers_mutex_);
    chord::reset_fingers(fingers_, own);
    return fingers_;
}

finger_table node::get_fingers() const {
    read_lock guard(fingers_mutex_);
    return fingers_;
}

void node::set_fingers(const finger* first, const finger* last) {
    if (last - first != static_cast<std::ptrdiff_t>(finger_count)) return;
    write_lock guard(fingers_mutex_);
    std::copy(first, last, fingers_.begin());
}

arc node::closest_preceding_finger(const arc& own, const id& target) const {
    read_lock guard(fingers_mutex_);
    return chord::closest_preceding_finger(fingers_, own, target);
}

error_code node::stop_cluster() {
    if (!stop_callback_) {
        log::log(log_level::error, boost::format("cannot stop the cluster: the stop method is uninitialized"));
        return make_error_code(chord_error::internal_error);
    }
    bool idle = false;
    if (!stop_in_progress_.compare_exchange_strong(idle, true)) {
        log::log(log_level::error, boost::format("stop already in progress, request ignored"));
        return make_error_code(chord_error::in_progress);
    }
    stop_callback_();
    return {};
}

}  // namespace kel::chord
