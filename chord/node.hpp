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
// binds it to the configured listen endpoint, stopping it unbinds it.
#pragma once

#include "chord/finger_table.hpp"
#include "config/configuration.hpp"
#include "core/node_info.hpp"
#include "core/service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tbb/queuing_rw_mutex.h>

#include <atomic>
#include <functional>
#include <string>

namespace kel::chord {

// The stop-request reasons that end the process at once; a node setting.
using stop_words = config::stop_words;

class node : public service<node> {
public:
    // Starts the daemon's orderly stop. Called on the thread that handles a
    // stop request, so it must return at once (set a flag, post a task).
    using stop_callback = std::function<void()>;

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
    // predecessor := successor := x.
    void set_neighbours(const node_info& x);
    void set_successor(const node_info& x);

    // Chord's notify. An unset candidate is refused. Otherwise `previous`
    // receives the current predecessor and the candidate replaces it when that
    // predecessor is unset or the candidate lies in ]predecessor; self[.
    // Returns whether it was replaced.
    bool predecessor_changed(const node_info& candidate, node_info& previous);
    // The mirror for the successor: an unset candidate is refused; the
    // candidate replaces the successor only when it lies in ]self; successor[.
    bool successor_changed(const node_info& candidate, node_info& previous);
    // When the predecessor's id is x's, unsets its endpoint and returns true.
    bool invalidate_predecessor(const node_info& x);

    // The node may serve x: its arc is valid and x lies in ]predecessor; self].
    bool serves(const id& x) const;

    // Finger table accessors. set_fingers ignores a range that does not hold
    // exactly 256 entries.
    finger_table reset_fingers(const arc& own);
    finger_table get_fingers() const;
    void set_fingers(const finger* first, const finger* last);
    // REQUIRES: `own` is a copy of the arc taken beforehand (the two locks
    // are never held together).
    arc closest_preceding_finger(const arc& own, const id& target) const;

    // The arc of the node responsible for t, as far as this node can tell
    // alone: its own arc when it serves t; chord error 1 while it has no
    // valid arc; chord error 6 when the answer lies with a peer.
    boost::system::error_code find_successor(const id& t, arc& out) const;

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

    const config::configuration& configuration_;
    const stop_words words_;
    const boost::asio::ip::tcp::endpoint listen_on_;

    mutable tbb::queuing_rw_mutex arc_mutex_;
    arc arc_;  // guarded by arc_mutex_

    mutable tbb::queuing_rw_mutex fingers_mutex_;
    finger_table fingers_;  // guarded by fingers_mutex_

    stop_callback stop_callback_;  // set before serving, read-only afterwards
    std::atomic<bool> stop_in_progress_{false};
};

}  // namespace kel::chord
