/*
 * Counts the accept loop's pauses and turns them into log lines with a one-second timer. A pause
 * logs directly only when no tick is due; otherwise it is just counted, and the next tick weighs
 * the counts against the episode's state. Ticks arm one another until one finds neither an episode
 * nor a pause.
 */
#include "network/server/full_pool_log.hpp"

#include "core/log/log.hpp"

#include <boost/asio/error.hpp>

#include <chrono>

namespace kel::network {

namespace {

void log_beginning() {
    log::log(log::log_level::warning, boost::format("out of free sessions, accepting again once one is free"));
}

}  // namespace

full_pool_log::full_pool_log(boost::asio::io_context& loop) : tick_(loop) {}

void full_pool_log::paused() {
    paused_ = true;
    ++pauses_;
    ++pauses_since_tick_;
    if (ticking_) return;
    // The last line is a second old at least: the beginning is told at once.
    log_beginning();
    episode_ = true;
    tick_after_a_second();
}

void full_pool_log::reset() {
    tick_.cancel();
    ticking_ = false;
    paused_ = false;
    episode_ = false;
    pauses_ = 0;
    pauses_since_tick_ = 0;
}

void full_pool_log::tick_after_a_second() {
    ticking_ = true;
    tick_.expires_after(std::chrono::seconds(1));
    tick_.async_wait([this](const boost::system::error_code& ec) { on_tick(ec); });
}

void full_pool_log::on_tick(const boost::system::error_code& ec) {
    // The wait cancelled by reset ends here, so it cannot arm another tick.
    if (ec == boost::asio::error::operation_aborted) return;
    // One long pause adds nothing to the count after its first tick; the flag keeps its episode
    // open.
    const bool found_full = paused_ || pauses_since_tick_ > 0;
    pauses_since_tick_ = 0;
    if (episode_ && !found_full) {
        log::log(log::log_level::info,
                 boost::format("free sessions again, after %u connections waited for one") % pauses_);
        episode_ = false;
        pauses_ = 0;
    } else if (!episode_ && found_full) {
        // Began within a second of the last line.
        log_beginning();
        episode_ = true;
    } else if (!episode_) {
        ticking_ = false;
        return;
    }
    tick_after_a_second();
}

}  // namespace kel::network
