// What the accept loop logs about a session pool that it finds full.
//
// A pool can stay full for hours while connections come and go beside the
// ones that hold it: the loop then pauses and resumes once per connection.
// The log says when an episode of a full pool begins, and when it ends, with
// the count of the loop's pauses (the connections that waited for a
// session) in it; an episode ends once the loop has not found the pool full
// for a whole second. At most one line a second: an episode that begins
// within a second of the last line is logged at the next tick.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace kel::network {

class full_pool_log {
public:
    // `loop`: the accept loop's event loop, where every call below runs.
    explicit full_pool_log(boost::asio::io_context& loop);

    // The loop found no free session and waits for one to come back.
    void paused();
    // A session came back and the loop goes on.
    void resumed() noexcept { paused_ = false; }
    // Forgets the episode under way. REQUIRES: the loop's thread has ended.
    void reset();

private:
    void tick_after_a_second();
    void on_tick(const boost::system::error_code& ec);

    boost::asio::steady_timer tick_;
    bool ticking_ = false;  // a tick is due; lines are logged only by ticks
    bool paused_ = false;
    bool episode_ = false;  // its beginning is logged, its end not yet
    std::uint64_t pauses_ = 0;             // since the episode's beginning
    std::uint64_t pauses_since_tick_ = 0;  // since the last tick
};

}  // namespace kel::network
