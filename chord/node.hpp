// kel::chord::node, where a server node stands on the Chord ring: its own
// identity, its arc (predecessor, self, successor) and its finger table.
//
// Every other part of the node reads and changes this state only through the
// accessors below, from any thread. The arc and the finger table each have a
// fair reader-writer lock of their own and the two are never held together:
// every accessor copies in or out under one lock and returns; compound
// decisions (compare, then replace) are made inside one writer lock. Nothing
// is allocated and no I/O is done under either lock.
//
// The node is a service named "chord node " and its identifier: starting it
// starts the lookup threads, the stabilizer and the "fingers fixing" and
// "pause watch" scheduled tasks (the last three unless the configuration
// turns stabilization off: nothing would pull what arrives) and binds it to
// the configured
// listen endpoint; stopping it raises its stop signal, which ends the
// requests and sleeps of ring maintenance at once, stops both threads and
// unbinds it.
//
// The node reaches its peers through a transport (set_clients_broker);
// requests addressed to itself are answered in process (ring_exchange.hpp).
#pragma once

#include "chord/arrival_source.hpp"
#include "chord/finger_table.hpp"
#include "chord/fix_fingers_task.hpp"
#include "chord/arrival_plan.hpp"
#include "chord/holdings.hpp"
#include "chord/lookup_pool.hpp"
#include "chord/pause_watch.hpp"
#include "chord/ring_exchange.hpp"
#include "chord/silent_peers.hpp"
#include "chord/stabilizer.hpp"
#include "chord/stop_signal.hpp"
#include "config/configuration.hpp"
#include "core/interval.hpp"
#include "core/node_info.hpp"
#include "core/on_schedule.hpp"
#include "core/service.hpp"
#include "network/protocol/entry.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace kel::chord {

// The stop-request reasons that end the process at once; a node setting.
using stop_words = config::stop_words;

class node : public service<node>, public exchange_owner {
public:
    // Starts the daemon's orderly stop. Called on the thread that handles a
    // stop request, so it must return at once (set a flag, post a task).
    using stop_callback = std::function<void()>;
    // The last-update time of the node's entries (microseconds since 1970,
    // 0 for none), sent with the range requests.
    using last_update_source = std::function<std::uint64_t()>;
    // Takes over the local entries of `strays`, a range that this node
    // (`self`) no longer holds, to hand them to their owners; returns at once.
    using hand_over_sink = std::function<boost::system::error_code(const node_info& self, const interval& strays)>;
    // What the node asks of its store while part of the ring arrives
    // (holdings.hpp).
    struct arrival_hooks {
        // Whether the store holds a live entry of `key` (a removal record
        // proves nothing while the key's range arrives).
        std::function<bool(const id& key)> holds_entry;
        // Starts pulling from `source` every entry of `range` that this
        // node lacks or holds older, and returns at once; `done` is told
        // later, on another thread, how the pull ended.
        std::function<boost::system::error_code(const arrival_source& source, const interval& range,
                                                std::function<void(arrival_outcome)> done)>
            pull;
        // Stores `entry`, fetched from a peer, as the arrival's pull stores
        // a copy: unless the store holds it at least as new.
        std::function<boost::system::error_code(const id& key, network::entry_record entry)> keep_copy;
        // Whether the store holds any entry or removal record.
        std::function<bool()> holds_anything;
    };

    // REQUIRES: `configuration` outlives the node. The node starts alone and
    // unbound: its arc is three copies of {configured node id, unset endpoint}.
    explicit node(const config::configuration& configuration, stop_words words = {});
    ~node();

    const config::configuration& configuration() const noexcept { return configuration_; }
    const stop_words& words() const noexcept { return words_; }

    // Arc accessors; all return copies.
    arc get_arc() const;
    node_info get_self() const;
    node_info predecessor_info() const;
    node_info successor_info() const;

    // Generic error 22 for an unspecified address or port 0 (nothing
    // changes); otherwise the node becomes alone with `endpoint` on all three
    // members of its arc, and its fingers are reset from that arc.
    boost::system::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
    // Alone, all endpoints unset, fingers reset.
    void unbind();

    // predecessor := successor := self.
    void reset_to_self();
    // predecessor := successor := x, after a join: none of ]x; self] is
    // known to be here yet, or here as the ring holds it now
    // (holdings.hpp), and clients' writes to it are refused until it has
    // arrived (refuses_write).
    void set_neighbours(const node_info& x);
    void set_successor(const node_info& x);
    // No node after `lost`, the successor that stopped answering, answers
    // in its place: the node becomes its own successor. When `lost` is its
    // predecessor too (a ring of two), nobody else is left: the node is
    // alone and owns the whole ring at once, instead of refusing its own
    // range with an invalid arc until its predecessor check fails too; it
    // answers what it held current, and the rest arrives from the first
    // peer back (holdings::alone).
    void successor_lost(const node_info& lost);

    // A peer's notice that it believes it is this node's predecessor: the
    // candidate is adopted (through predecessor_changed) only when it lies in
    // ]predecessor; self[ (or the predecessor is unset) and answers a ping
    // as itself, naming this node as its successor, so that no one can
    // claim a range by a message alone. A candidate outside that interval
    // that is not the predecessor took this node as its successor, so the
    // predecessor stopped answering it: the predecessor is asked with the
    // short probe of a silent peer, and is dropped for the candidate when it
    // does not answer; otherwise a stabilization pass starts. Returns
    // whether it was adopted.
    bool notified_by(const node_info& candidate, node_info& previous);
    // Chord's notify. An unset candidate is refused. Otherwise `previous`
    // receives the current predecessor and the candidate replaces it when that
    // predecessor is unset or the candidate lies in ]predecessor; self[.
    // Returns whether it was replaced. A candidate from farther back than
    // the predecessor the node last had (lost, or reset to the node
    // itself) brings the range between them, which becomes arriving (kept
    // as copies where the node kept all of it current); the node itself,
    // with no successor either, leaves it alone (holdings.hpp).
    bool predecessor_changed(const node_info& candidate, node_info& previous);
    // The mirror for the successor: an unset candidate is refused; the
    // candidate replaces the successor only when it lies in ]self; successor[.
    bool successor_changed(const node_info& candidate, node_info& previous);
    // When the predecessor's id is x's, unsets its endpoint and returns true.
    bool invalidate_predecessor(const node_info& x);

    // The node may serve x: its arc is valid and x lies in ]predecessor; self].
    bool serves(const id& x) const;

    // The node keeps x up to date, as owner or as copy holder
    // (holdings.hpp).
    bool holds_copy(const id& x) const;
    // And x is not arriving, on a node on the ring: what it holds of x is
    // as current as the owner's.
    bool holds_current(const id& x) const;
    // `sender` asked this node to replicate `range`, and later every copy
    // of it arrived, by the pull of a word received at `asked_at` (only the
    // predecessor's word counts, identifier and endpoint, and only the
    // pull of its latest one). A word that narrows what the node keeps
    // starts a pass.
    void asked_to_replicate(const node_info& sender, const interval& range);
    // The node hands the entries of `range` to their owner, which asks for
    // them once its range has arrived (holdings::migrated).
    void migrating(const interval& range);
    void copies_arrived(const node_info& sender, const interval& range, std::chrono::steady_clock::time_point asked_at);

    // The node may not hold x yet although the ring sends it there: x lies
    // in the part of its range whose entries are still arriving, and its
    // store holds no live entry of it (a removal record it keeps may be
    // older than a write the ring took meanwhile). False without hooks.
    bool may_lack(const id& x) const;
    // What a client's put, or update with an expiry, of x, which finds
    // nothing, waits for: x may be lacking, and the write could take the
    // place of an entry still on its way. In a part not only kept as
    // copies it is refused; in one kept as copies only a write that went
    // past this node could have left an entry the copies lack elsewhere,
    // and the node after it took those: it is asked (successor_lacks).
    // Asking costs a put of a new entry one round trip while such a part
    // arrives, where refusing the put kept the range unwritable for
    // seconds.
    enum class put_wait { none, refuse, ask_successor };
    put_wait put_wait_for(const id& x);
    // The successor says it holds no live entry x. Waits on the successor.
    bool successor_lacks(const id& x);
    // x lies in the part still arriving: what the store holds of it may be
    // older than what the ring holds.
    bool awaits(const id& x) const;
    // x awaits in the node's own range after it joined, stood still or was
    // left alone, and the successor, which held that range meanwhile, has
    // taken the node back and answers: x may be brought from it (bring),
    // so that a read of x need not wait for the pull of the whole range,
    // whose listing grows with the removal records the successor keeps.
    bool may_bring(const id& x) const;
    // Copies x from the successor as the arrival's pull would copy it.
    // True once x reads as that pull would leave it (copied, or missing at
    // the successor) and the arrival stands as it stood; false when the
    // successor could not be asked, does not hold x current, or the
    // arrival changed meanwhile. Waits on the successor.
    bool bring(const id& x);
    // A client's write of x is refused: x awaits after the node joined or
    // stood still. After a join, the node takes ]successor; self] for its
    // own until its first pass has found its predecessor, and its
    // successor answers for the node's range from its own store until the
    // node's notice reaches it: a write acknowledged here meanwhile would
    // reach neither the successor nor the owner of the rest, which would
    // go on answering the entry as it was. After a pause, its peers routed
    // around it, and the node after its successor holds copies of its
    // range that it still answers replica reads from until the successor
    // tells it otherwise; a write acknowledged here now would reach the
    // successor only, leaving those copies older than acknowledged. The
    // arrival's pulls start only once both neighbours name this node.
    bool refuses_write(const id& x) const;
    // A peer's listing of `range` is refused: the node does not hold all
    // of it current, and the listing is not one that settles a part no
    // holder holds current, which the node may answer (`settling`, the
    // listing names its sender; holdings::answers_listing).
    bool refuses_listing(const interval& range, bool settling) const;
    // Part of the range is still arriving.
    bool arriving() const noexcept { return any_arriving_.load(std::memory_order_acquire); }
    // The node was started to join a ring through its bootstrapping peers
    // and has not joined yet. It stands alone meanwhile and serves before it
    // joins, so its own store is all it could answer from: what the ring
    // changed or removed while it was away (arrival_check.hpp).
    bool outside_ring() const noexcept { return outside_ring_.load(std::memory_order_acquire); }
    // Any thread, on every client statement: when the process stood still
    // (pause_watch.hpp), everything the node holds arrives again.
    void check_pause();
    // What check_pause does once it sees a pause: everything the node
    // holds arrives again, refusing writes (holdings::paused).
    void notice_pause();
    // The pause watch's beat (pause_watch_task).
    void beat_pause_watch();

    // Finger table accessors. set_fingers ignores a range that does not hold
    // exactly 256 entries.
    finger_table reset_fingers(const arc& own);
    finger_table get_fingers() const;
    void set_fingers(const finger* first, const finger* last);
    // REQUIRES: `own` is a copy of the arc taken beforehand (the two locks
    // are never held together).
    arc closest_preceding_finger(const arc& own, const id& target) const;

    // REQUIRES: called before start; `broker` outlives the node. Without a
    // transport every request to a peer fails with chord error 5.
    void set_clients_broker(network::clients_broker& broker);
    // The same for another transport (tests: nodes in one process).
    void set_transport(peer_transport& transport) { transport_ = &transport; }
    const stop_signal& stopping() const noexcept { return stopping_; }
    // Raises the stop signal ahead of the stop itself, so that the requests
    // still processed while the node's owner shuts its server down end at
    // once instead of waiting on peers that may be gone. The next start
    // clears it.
    void abandon_peer_requests() { stopping_.raise(); }

    // Requests to one peer (ring_requests.cpp); each returns the exchange's
    // error and writes its out value only on success.
    boost::system::error_code ping(const node_info& peer, arc& out);
    boost::system::error_code remote_closest_preceding_finger(const node_info& peer, const id& target, arc& out);
    boost::system::error_code get_successor_of(const node_info& peer, const id& target, arc& out);
    boost::system::error_code get_predecessor(const node_info& peer, node_info& out);
    // Starts `request` to `peer` without waiting (peer_transport::send_async);
    // chord error 5 without a transport, operation_aborted once the stop
    // signal is raised.
    boost::system::error_code send_async(const node_info& peer, network::forwarded_request request);
    // Runs `lookup` (a request that waits on peers, such as a client's
    // successor query) on one of the node's lookup threads and returns true;
    // false, with nothing run, while they do not run. Peers answer on their
    // session threads: a session thread that waited on a peer itself could
    // wait on a peer session that waits on it, until the time-out.
    bool post_lookup(std::function<void()> lookup);
    // Starts a stabilization pass at once (stabilizer.hpp): a peer did not
    // answer, or the node refused a request its view of the ring did not
    // admit. Nothing happens while the stabilizer does not run.
    void request_stabilization() const { stabilizer_.request_pass()(); }
    // Tells `peer` that this node believes it is the peer's predecessor.
    boost::system::error_code notify(const node_info& peer);
    boost::system::error_code fetch_config(const node_info& peer, config::configuration& out);

    // Lookups (lookup.cpp). find_predecessor: the arc of the node whose
    // interval ]node; successor] holds t, walking the ring through fingers
    // and successors. find_successor: the arc of the node responsible for t,
    // as that node reports it. Chord error 1 on an unstable ring, 8 after a
    // walk around the whole ring, or a request's error; `out` is then not
    // to be used.
    boost::system::error_code find_predecessor(const id& t, arc& out);
    boost::system::error_code find_successor(const id& t, arc& out);

    // Joining (join.cpp). join: enters the ring through the node at `peer`,
    // which must not be this node: the peer's answer for the own id becomes
    // predecessor and successor, the fingers are filled from it. A ring
    // whose configuration does not fit this node's is refused (chord error
    // 3). A ring still holding this node from an earlier run answers with
    // the node itself: the peer then stands in as successor until
    // stabilization finds the right one. A join that succeeds ends
    // outside_ring(), once what arrives is known. REQUIRES: bound.
    boost::system::error_code join(const boost::asio::ip::tcp::endpoint& peer);
    boost::system::error_code init_fingers(const node_info& peer);
    // The start-up join: without bootstrapping peers the node stays alone;
    // otherwise up to three passes over the peers, five seconds apart,
    // ending at the first join that succeeds.
    boost::system::error_code join_ring();

    // Ring maintenance (stabilization.cpp). One stabilization pass: the
    // successor phase (at most 21 tries a second apart) and the predecessor
    // check; its result is the predecessor phase's. Ends with
    // operation_aborted when the node stops.
    //
    // A frozen neighbour (silent_peers.hpp) costs the pass seconds, and
    // the node's own range stays served: a successor that does not answer is
    // replaced by the closest node after it that does, among those the
    // finger table and the predecessor name (the node becomes its own
    // successor, which leaves its arc invalid, only when none answers), and
    // is not taken back on another node's word until it answers itself; a
    // predecessor that does not answer is replaced by the node before it,
    // looked up from the lost predecessor's place so that the walk need not
    // pass the silent node.
    boost::system::error_code stabilize();
    // `replaced`: the silent successor this pass has just replaced, which
    // is not probed again when the new successor still names it.
    boost::system::error_code stabilize_successor(bool& changed, const node_info& replaced = {});
    boost::system::error_code check_predecessor();
    // Makes the closest node after the silent successor that answers a
    // ping the successor; false, with nothing changed, when none answers.
    bool replace_silent_successor();
    // Looks up every finger and stores the table when one changed.
    boost::system::error_code fix_fingers();
    // `incoherent` turns true when `peer` runs with another replication
    // factor or transient flag; a peer with the own id is not asked.
    boost::system::error_code check_configuration_coherence(const node_info& peer, bool& incoherent);

    // Range requests (range_requests.cpp; the arriving range's pull in
    // node.cpp), run by the stabilizer after a pass that left a valid arc of
    // several nodes unchanged. With
    // replication factor F a node holds ]p(F); self], p(k) being its k-th
    // predecessor.
    // REQUIRES: called before start.
    void set_last_update_source(last_update_source source) { last_update_ = std::move(source); }
    // REQUIRES: called before start.
    void set_hand_over_sink(hand_over_sink sink) { hand_over_ = std::move(sink); }
    // REQUIRES: called before start. Every copy of a pull's `done` is
    // called or destroyed before the node is: destroying the last copy of
    // one that was never called tells the node that pull failed.
    void set_arrival_hooks(arrival_hooks hooks);
    // Asks the predecessor, then the successor (when another node), to
    // migrate ]predecessor; self] here; a refusal does not keep the other
    // from being asked. Returns the first failure; chord error 1 on an
    // invalid arc.
    boost::system::error_code request_range_migration();
    // With a replication factor F above 1, asks the successor to replicate
    // ]p(F-1); self] (the predecessors found by asking each its own; the
    // own range alone when that fails); success without a request when alone.
    boost::system::error_code request_successor_replication();
    // Hands ]self; p(F)], what the node holds outside its chain, to the
    // hand-over sink, once p(F) answers and names p(F-1) (or the node) as
    // its successor; nothing on a ring of at most F nodes or without a sink.
    // Chord error 1 on an invalid arc or an unsettled walk.
    boost::system::error_code hand_over_strays();
    // Told once a hand-over the sink took has run: `settled` is false when
    // the ring did not settle the owner of some stray or an owner did not
    // take it (the ring is still changing), as when a pass could not walk
    // the chain at all. Until a hand-over settles them all, passes come at
    // the shortest interval, as while a range arrives; the first such word
    // asks for a pass at once. Any thread.
    void strays_handed_over(bool settled);
    bool strays_unsettled() const noexcept { return strays_unsettled_.load(std::memory_order_acquire); }
    // While part of the range is arriving, pulls each segment of it, by
    // owner within ]p(F); self], from its other holders (one arrival at a
    // time, see node.cpp), once both neighbours name this node as their
    // neighbour; once every pull of the current part has completed,
    // nothing is arriving any more.
    boost::system::error_code pull_arriving_range();
    // The four; each failure is logged, none stops another.
    void migrate_and_replicate();

    // exchange_owner
    node_info own_info() const override { return get_self(); }
    network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer,
                                   const chord_message& request) override;
    void forget(const boost::asio::ip::tcp::endpoint& peer) override;
    chord_message answer_locally(chord_message request) override;

    // REQUIRES: called before the node serves requests.
    void set_stop_callback(stop_callback callback) { stop_callback_ = std::move(callback); }
    // Chord error 5 without a stop callback, chord error 9 when a stop is in
    // progress already; otherwise marks the stop in progress and calls the
    // callback.
    boost::system::error_code stop_cluster();

private:
    friend class service<node>;
    boost::system::error_code on_start();
    void on_stop();

    void bind_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    // Makes the record's state visible to the lock-free checks (arriving,
    // outside_ring) and logs a change of the arriving part.
    // REQUIRES: the arc's writer lock is held.
    void publish_record(std::uint64_t generation_before);
    // notice_pause's change of the arc's state. REQUIRES: the arc's writer
    // lock is held.
    void arrive_after_pause();
    // The warning and the pass that follow a pause.
    void pause_noticed();
    // `sender` is the predecessor, asking for a range that ends at it.
    // REQUIRES: the arc's lock is held.
    bool predecessor_asked(const node_info& sender, const interval& range) const;
    // notified_by: whether `predecessor` leaves the short probe unanswered;
    // it is then dropped (invalidate_predecessor) and a pass requested.
    bool predecessor_silent_on_notice(const node_info& predecessor);
    class arrival_tally;
    class arrival_report;
    // Whether the neighbours the arriving part is pulled from name this node
    // as their predecessor and successor: until then the successor still
    // answers for the node's range and the predecessor copies its writes
    // past it, and a pull listed meanwhile misses what they acknowledge
    // after it. A neighbour that does not answer is left to the pull.
    // When it returns true, `successor_confirmed` tells whether the
    // successor answered, naming the node, and held all of the node's own
    // range meanwhile (bring).
    bool neighbours_took_back(const arc& own, bool from_predecessor, bool& successor_confirmed);
    // The segments of `part` and their holders, from the nodes around this
    // one (range_requests.cpp).
    std::vector<arrival_segment> plan_arrival(const arc& own, const interval& part,
                                              const std::optional<interval>& taken_over);
    // The end of the pulls started for the arriving part of `generation`.
    void arrival_pulled(std::uint64_t generation, const interval& part, const pull_report& report);

    const config::configuration& configuration_;
    const stop_words words_;
    const boost::asio::ip::tcp::endpoint listen_on_;

    // Blocking locks: every request reads the arc, and a reader that spins
    // or yields while a preempted holder sleeps loses its core for nothing.
    mutable std::shared_mutex arc_mutex_;
    arc arc_;          // guarded by arc_mutex_
    holdings record_;  // guarded by arc_mutex_
    // The record's arriving() and outside(), read without the lock.
    std::atomic<bool> any_arriving_{false};
    std::atomic<bool> outside_ring_{false};

    mutable std::shared_mutex fingers_mutex_;
    finger_table fingers_;  // guarded by fingers_mutex_

    stop_callback stop_callback_;  // set before serving, read-only afterwards
    std::atomic<bool> stop_in_progress_{false};

    std::unique_ptr<broker_transport> broker_transport_;  // set before start
    peer_transport* transport_ = nullptr;                   // set before start
    last_update_source last_update_;                        // set before start
    hand_over_sink hand_over_;                              // set before start
    std::atomic<bool> strays_unsettled_{false};
    arrival_hooks arrival_;                                 // set before start
    std::atomic<bool> arrival_pull_running_{false};
    stop_signal stopping_;
    silent_peers silent_;  // any thread
    std::atomic<int> notice_checks_{0};  // predecessor notices being checked (notified_by)
    lookup_pool lookups_;
    stabilizer stabilizer_;
    on_schedule<fix_fingers_task> finger_fixing_;
    pause_watch pause_watch_;
    on_schedule<pause_watch_task> pause_beat_;
};

}  // namespace kel::chord
