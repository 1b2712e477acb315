/*
 * Builds a fixed number of sessions at start, lends them out through a concurrent queue of plain
 * pointers, and gets them back through the callback each session was made with. The vector owns
 * the sessions, while the queue only says which are free. A timer on the list's loop sweeps the
 * whole vector, and stopping closes what is still open before anything is destroyed. A partition
 * passes its own start and stop on to one such list.
 */
#include "network/server/sessions_list.hpp"

#include "core/log/log.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <new>

namespace kel::network {

using boost::system::error_code;

sessions_list::sessions_list(std::uint32_t index, std::uint32_t session_count, std::chrono::seconds idle_period,
                             returned_callback on_returned)
    : service<sessions_list>("sessions list " + std::to_string(index)),
      session_count_(session_count),
      idle_period_(idle_period),
      on_returned_(std::move(on_returned)),
      multiplexer_("session list " + std::to_string(index)),
      idle_timer_(multiplexer_.io_context()) {}

sessions_list::~sessions_list() { stop(); }

// The sessions are built by placement new in memory from this allocator, so a plain delete would
// give the memory back to the wrong place.
void sessions_list::session_deleter::operator()(process* session) const noexcept {
    session->~process();
    scalable_allocator::deallocate(session);
}

sessions_list::session_ptr sessions_list::make_session() {
    void* memory = scalable_allocator::allocate(sizeof(process), 32);
    if (memory == nullptr) return nullptr;
    try {
        return session_ptr(new (memory) process(
            multiplexer_.io_context(), [this](process& session) { recycle_session(session); }));
    } catch (...) {
        // No session_ptr owns the memory yet when the constructor throws, so it is released here.
        scalable_allocator::deallocate(memory);
        throw;
    }
}

void sessions_list::recycle_session(process& session) {
    // Pushed before the callback, so that whoever is told of the return can already take the
    // session.
    free_sessions_.push(&session);
    if (on_returned_) on_returned_();
}

process* sessions_list::get_free_session() {
    process* session = nullptr;
    return free_sessions_.try_pop(session) ? session : nullptr;
}

error_code sessions_list::on_start() {
    {
        std::unique_lock<std::shared_mutex> lock(sessions_mutex_);
        sessions_.reserve(session_count_);
        for (std::uint32_t i = 0; i < session_count_; ++i) {
            session_ptr session = make_session();
            if (!session) throw std::bad_alloc();
            // The pointer is read before the move on the next line, which leaves session null.
            free_sessions_.push(session.get());
            sessions_.push_back(std::move(session));
        }
    }
    if (auto ec = multiplexer_.run()) return ec;
    // Nothing else uses the timer before its first expiry.
    arm_idle_timer();
    return {};
}

void sessions_list::on_stop() {
    // Comes first, because the steps below use the timer and the loop from the stopping thread.
    multiplexer_.stop();
    idle_timer_.cancel();
    std::uint32_t returned = 0;
    for (process* session = nullptr; free_sessions_.try_pop(session);) ++returned;
    std::unique_lock<std::shared_mutex> lock(sessions_mutex_);
    // With 8 sessions and 6 in the queue, the warning reads "only 6/8".
    if (returned < sessions_.size()) {
        log::log(log::log_level::warning,
                 boost::format("only %d/%d sessions were returned before shutdown") % returned % sessions_.size());
    }
    // Closing the connections still open queues their aborted reads; they
    // run here, on the stopping thread, while their sessions still exist.
    for (auto& session : sessions_) session->shut_down();
    auto& loop = multiplexer_.io_context();
    // A stopped loop runs no handlers until it is restarted.
    loop.restart();
    loop.poll();
    loop.stop();
    // The aborted reads may have put sessions back in the queue; their pointers are dropped before
    // the sessions are destroyed.
    for (process* session = nullptr; free_sessions_.try_pop(session);) {
    }
    sessions_.clear();
}

void sessions_list::arm_idle_timer() {
    idle_timer_.expires_after(idle_period_);
    idle_timer_.async_wait([this](const error_code& ec) { on_idle_timer(ec); });
}

void sessions_list::on_idle_timer(const error_code& ec) {
    // Checked before locking: on_stop runs the cancelled wait while its own thread holds the
    // mutex.
    if (ec == boost::asio::error::operation_aborted) return;
    {
        std::shared_lock<std::shared_mutex> lock(sessions_mutex_);
        // With a period of 60 s and sweeps at 60 and 120, a session silent since second 59 is
        // closed after 61 s, and one silent since second 1 after 119 s.
        for (auto& session : sessions_) session->mark_idle();
    }
    arm_idle_timer();
}

partition::partition(std::uint32_t index, std::uint32_t session_count, std::chrono::seconds idle_period,
                     sessions_list::returned_callback on_returned)
    : service<partition>("partition " + std::to_string(index)),
      sessions_(index, session_count, idle_period, std::move(on_returned)) {}

// Stops the list while it still exists, since members are destroyed after this body.
partition::~partition() { stop(); }

}  // namespace kel::network
