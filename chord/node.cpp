#include "chord/node.hpp"

#include "chord/arc.hpp"
#include "chord/peer_queries.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <mutex>
#include <string>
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
      record_(configuration.local.chord.node_id, configuration.global.depot.replication_factor),
      stabilizer_(*this),
      finger_fixing_("fingers fixing", std::chrono::seconds(120), *this),
      pause_beat_("pause watch", pause_watch::beat_interval, *this) {
    record_.track_arrivals(false);
    unbind();
}

node::~node() { stop(); }

void node::set_arrival_hooks(arrival_hooks hooks) {
    arrival_ = std::move(hooks);
    write_lock guard(arc_mutex_);
    record_.track_arrivals(static_cast<bool>(arrival_.pull));
}

error_code node::on_start() {
    stop_in_progress_ = false;
    stopping_.clear();
    {
        // Before the node listens: its first client must not find it serving.
        write_lock guard(arc_mutex_);
        if (configuration_.local.chord.bootstrapping_peers.empty()) {
            record_.enter_ring();
        } else {
            record_.stand_outside();
        }
        publish_record(0);
    }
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

void node::publish_record(std::uint64_t generation_before) {
    any_arriving_.store(record_.arriving(), std::memory_order_release);
    outside_ring_.store(record_.outside(), std::memory_order_release);
    if (!record_.arriving()) return;
    const holdings::arrival_view arrival = record_.arrival();
    if (arrival.generation == generation_before) return;
    log::log(log_level::debug, boost::format("the entries of ]%x] arrive (%s)") % arrival.part %
                                   cause_text(arrival.cause));
}

void node::bind_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    write_lock guard(arc_mutex_);
    arc_.reset_to_self();
    record_.reset();
    publish_record(0);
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
    record_.reset();
    publish_record(0);
}

void node::set_neighbours(const node_info& x) {
    // The store is asked without the arc's lock.
    const bool stored_before = arrival_.holds_anything && arrival_.holds_anything();
    write_lock guard(arc_mutex_);
    const std::uint64_t before = record_.generation();
    arc_.predecessor = x;
    arc_.successor = x;
    record_.joined(x.id, stored_before, std::chrono::steady_clock::now());
    publish_record(before);
}

void node::set_successor(const node_info& x) {
    write_lock guard(arc_mutex_);
    arc_.successor = x;
    record_.successor_changed(x.id, arc_.predecessor.id);
}

void node::successor_lost(const node_info& lost) {
    write_lock guard(arc_mutex_);
    arc_.successor = arc_.self;
    // A predecessor check that failed before left the node its own
    // predecessor already: nobody else is left either.
    if (arc_.predecessor.id != lost.id && arc_.predecessor.id != arc_.self.id) return;
    const std::uint64_t before = record_.generation();
    arc_.predecessor = arc_.self;
    record_.alone();
    publish_record(before);
}

bool node::predecessor_changed(const node_info& candidate, node_info& previous) {
    if (!candidate.has_endpoint()) return false;
    write_lock guard(arc_mutex_);
    previous = arc_.predecessor;
    if (arc_.predecessor.has_endpoint() && !arc_.in_open_before_self(candidate.id, arc_.predecessor.id)) {
        return false;
    }
    const std::uint64_t before = record_.generation();
    arc_.predecessor = candidate;
    record_.predecessor_changed(candidate.id, arc_.successor.id,
                                previous.has_endpoint() && previous.id != arc_.self.id);
    publish_record(before);
    return true;
}

bool node::successor_changed(const node_info& candidate, node_info& previous) {
    if (!candidate.has_endpoint()) return false;
    write_lock guard(arc_mutex_);
    previous = arc_.successor;
    if (!arc_.in_open_after_self(candidate.id, arc_.successor.id)) return false;
    arc_.successor = candidate;
    record_.successor_changed(candidate.id, arc_.predecessor.id);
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
    return record_.keeps(x);
}

bool node::holds_current(const id& x) const {
    read_lock guard(arc_mutex_);
    return record_.current(x);
}

void node::asked_to_replicate(const node_info& sender, const interval& range) {
    bool narrowed = false;
    {
        write_lock guard(arc_mutex_);
        narrowed = predecessor_asked(sender, range) && record_.asked(range.begin, std::chrono::steady_clock::now());
    }
    // A node joined or came back within what this node held: the successor
    // keeps copies this node no longer keeps current, and this node holds
    // strays. A pass now narrows the successor's part (the replication
    // request) and hands the strays over; in a quiet ring the next pass may
    // be minutes away, and the change reaches no one nearer.
    if (narrowed) request_stabilization();
}

void node::migrating(const interval& range) {
    write_lock guard(arc_mutex_);
    record_.migrated(range);
}

void node::copies_arrived(const node_info& sender, const interval& range,
                          std::chrono::steady_clock::time_point asked_at) {
    write_lock guard(arc_mutex_);
    if (predecessor_asked(sender, range)) record_.copies_arrived(range.begin, asked_at);
}

bool node::predecessor_asked(const node_info& sender, const interval& range) const {
    return sender.id == arc_.predecessor.id && sender.endpoint == arc_.predecessor.endpoint &&
           range.end == sender.id;
}

bool node::may_lack(const id& x) const {
    if (!arriving() || !arrival_.holds_entry) return false;
    {
        read_lock guard(arc_mutex_);
        if (!record_.awaits(x)) return false;
    }
    // The store is asked without the arc's lock.
    return !arrival_.holds_entry(x);
}

node::put_wait node::put_wait_for(const id& x) {
    if (!may_lack(x)) return put_wait::none;
    read_lock guard(arc_mutex_);
    if (!record_.kept_as_copies()) return put_wait::refuse;
    if (arc_.successor.id == arc_.self.id) return put_wait::none;
    return put_wait::ask_successor;
}

bool node::successor_lacks(const id& x) {
    const node_info successor = successor_info();
    if (successor.id == get_self().id) return true;
    // Only a write that went past this node could have left x elsewhere,
    // and the node after it took those. A successor that cannot tell
    // leaves the put waiting.
    bool holds = false;
    const error_code error = query_remote_holding(*this, successor, x, sys::high_resolution_now(), holds);
    return !error && !holds;
}

bool node::awaits(const id& x) const {
    if (!arriving()) return false;
    read_lock guard(arc_mutex_);
    return record_.awaits(x);
}

bool node::may_bring(const id& x) const {
    if (!arrival_.keep_copy || !arriving()) return false;
    read_lock guard(arc_mutex_);
    if (!record_.refuses_write(x) || !arc_.predecessor.has_endpoint() ||
        !interval{arc_.predecessor.id, arc_.self.id}.contains(x)) {
        return false;
    }
    const holdings::arrival_view arrival = record_.arrival();
    // A successor that stopped answering would hold the read for the probe.
    return arrival.taken_back_by == arc_.successor.id && !silent_.contains(arc_.successor.endpoint);
}

bool node::bring(const id& x) {
    if (!may_bring(x)) return false;
    node_info successor;
    std::uint64_t generation = 0;
    {
        read_lock guard(arc_mutex_);
        successor = arc_.successor;
        generation = record_.generation();
    }
    // A successor that does not hold x current refuses to list it, as it
    // refuses the arrival's pull.
    std::vector<id> listed;
    if (query_remote_range(*this, successor, listing_of(x), listed)) return false;
    fetched_entry fetched;
    if (get_remote_entry(*this, successor, x, sys::high_resolution_now(), fetched)) return false;
    if (fetched.error && fetched.error != make_error_code(kernel_error::not_found)) return false;
    if (!fetched.error && arrival_.keep_copy(x, std::move(fetched.entry))) return false;
    read_lock guard(arc_mutex_);
    return record_.generation() == generation;
}

bool node::refuses_write(const id& x) const {
    if (!arriving()) return false;
    read_lock guard(arc_mutex_);
    return record_.refuses_write(x);
}

bool node::refuses_listing(const interval& range, bool settling) const {
    read_lock guard(arc_mutex_);
    return !record_.answers_listing(range, settling);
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
    const std::uint64_t before = record_.generation();
    record_.paused(arc_.successor.id, std::chrono::steady_clock::now());
    publish_record(before);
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

// The pulls of one arrival, a segment each: it ends once each has,
// complete only when all were.
class node::arrival_tally {
public:
    arrival_tally(node& ring, std::uint64_t generation, const interval& part, std::size_t pulls)
        : ring_(ring), generation_(generation), part_(part), pulls_(pulls), left_(pulls) {}

    void pulled(const interval& segment, arrival_outcome outcome) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (outcome == arrival_outcome::complete) {
                report_.pulled.push_back(segment);
            } else if (outcome == arrival_outcome::no_current_holder) {
                report_.without_current_holder.push_back(segment);
            }
            if (--left_ != 0) return;
            report_.complete = report_.pulled.size() == pulls_;
        }
        // The last pull's thread alone reads the report now.
        ring_.arrival_pulled(generation_, part_, report_);
    }

private:
    node& ring_;
    const std::uint64_t generation_;
    const interval part_;
    const std::size_t pulls_;
    std::mutex mutex_;
    std::size_t left_;    // guarded by mutex_
    pull_report report_;  // guarded by mutex_ until the last pull ends
};

// Ends one pull once: with its outcome, or as incomplete when the pull is
// dropped without one (a replicator that stops, fails or refuses it).
class node::arrival_report {
public:
    arrival_report(std::shared_ptr<arrival_tally> tally, const interval& segment)
        : tally_(std::move(tally)), segment_(segment) {}
    arrival_report(const arrival_report&) = delete;
    arrival_report& operator=(const arrival_report&) = delete;
    ~arrival_report() {
        if (!reported_) tally_->pulled(segment_, arrival_outcome::incomplete);
    }
    void operator()(arrival_outcome outcome) {
        if (reported_) return;
        reported_ = true;
        tally_->pulled(segment_, outcome);
    }

private:
    const std::shared_ptr<arrival_tally> tally_;
    const interval segment_;
    bool reported_ = false;
};

error_code node::pull_arriving_range() {
    if (!arrival_.pull || !arriving()) return {};
    holdings::arrival_view arrival;
    arc own;
    {
        read_lock guard(arc_mutex_);
        // Nobody else to pull from: the node is alone, or between passes.
        if (!record_.arriving() || arc_.successor.id == arc_.self.id || !arc_.predecessor.has_endpoint()) return {};
        arrival = record_.arrival();
        own = arc_;
    }
    const std::uint32_t factor = std::max<std::uint32_t>(configuration_.global.depot.replication_factor, 1);
    const bool from_predecessor = factor > 1 && own.predecessor.id != own.successor.id;
    // A pull under way already: the neighbours are asked again until the
    // successor has taken the node back for the part as it stands (reads
    // wait for that word, bring).
    if (arrival_pull_running_.load() && arrival.taken_back_by == own.successor.id) return {};
    bool successor_confirmed = false;
    if (!neighbours_took_back(own, from_predecessor, successor_confirmed)) return {};
    if (successor_confirmed) {
        write_lock guard(arc_mutex_);
        record_.taken_back_by(own.successor.id, arrival.generation);
    }
    if (arrival_pull_running_.exchange(true)) return {};
    const std::vector<arrival_segment> plan = plan_arrival(own, arrival.part, arrival.taken_over);
    if (plan.empty()) {
        // Nothing of the part is the node's to hold any more.
        pull_report nothing;
        nothing.complete = true;
        arrival_pulled(arrival.generation, arrival.part, nothing);
        return {};
    }
    auto tally = std::make_shared<arrival_tally>(*this, arrival.generation, arrival.part, plan.size());
    error_code first_error;
    for (const arrival_segment& segment : plan) {
        // A segment for which no holder held it current last time is
        // settled with every holder, where the node may.
        const auto& unsettled = arrival.without_current_holder;
        const bool settle = arrival.may_settle && std::any_of(unsettled.begin(), unsettled.end(), [&](const interval& s) {
                                return covers(s, segment.range);
                            });
        std::string asked;
        for (const node_info& node : segment.asked) {
            asked += (asked.empty() ? "" : ", ") + network::endpoint_to_string(node.endpoint);
        }
        log::log(log_level::detailed, boost::format("pulling the entries of ]%x] from %s%s") % segment.range %
                                          (asked.empty() ? "nobody" : asked) % (settle ? ", settling" : ""));
        // A node that may settle asks only the holders whether they hold a
        // segment current: farther on, "current" is what was handed over
        // as the ring formed, and they list what they hold to a settlement.
        auto report = std::make_shared<arrival_report>(tally, segment.range);
        const error_code error =
            arrival_.pull({segment.asked, segment.holders, settle, arrival.may_settle}, segment.range,
                          [report](arrival_outcome outcome) { (*report)(outcome); });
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

void node::arrival_pulled(std::uint64_t generation, const interval& part, const pull_report& report) {
    bool arrived = false;
    {
        write_lock guard(arc_mutex_);
        const std::uint64_t before = record_.generation();
        record_.pulled(generation, report);
        arrived = report.complete && record_.generation() != before;
        publish_record(record_.generation());
    }
    arrival_pull_running_ = false;
    if (arrived) log::log(log_level::info, boost::format("the entries of ]%x] have arrived") % part);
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
