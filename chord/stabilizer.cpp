#include "chord/stabilizer.hpp"

#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "core/errors.hpp"
#include "core/interval.hpp"
#include "core/log/log.hpp"
#include "core/sys/clock.hpp"
#include "core/sys/fault_handler.hpp"

#include <algorithm>
#include <new>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;
using std::chrono::milliseconds;

milliseconds next_stabilization_interval(milliseconds current, bool arc_changed) {
    if (arc_changed) return min_stabilization_interval;
    const auto grown = static_cast<std::uint64_t>(current.count()) * 130 / 100;
    return milliseconds(std::min<std::uint64_t>(grown, max_stabilization_interval.count()));
}

std::chrono::seconds stabilization_back_off(std::mt19937& engine) {
    std::uniform_int_distribution<int> k(1, 7);
    return std::chrono::duration_cast<std::chrono::seconds>(milliseconds(1000 * k(engine) + 1000));
}

void pass_request::operator()() const {
    {
        std::lock_guard<std::mutex> lock(wait_->mutex);
        if (!wait_->running || wait_->pass_thread == std::this_thread::get_id()) return;
        // The interval is left as it is: only a pass that finds the arc
        // changed shortens it, so that refused requests and failed
        // exchanges in a settled ring do not bring back a pass a second.
        wait_->pass_requested = true;
    }
    wait_->wake.notify_all();
}

stabilizer::stabilizer(node& ring)
    : service<stabilizer>("stabilizer"), ring_(ring), wait_(std::make_shared<stabilizer_wait>()) {}

stabilizer::~stabilizer() { stop(); }

error_code stabilizer::on_start() {
    {
        std::lock_guard<std::mutex> lock(wait_->mutex);
        wait_->running = true;
        wait_->pass_requested = false;
        wait_->interval = min_stabilization_interval;
    }
    // A thread object held from an earlier run was joined by on_stop().
    thread_.reset(new (std::nothrow) std::thread(&stabilizer::thread_main, this));
    if (!thread_) return out_of_memory_error();
    return {};
}

void stabilizer::on_stop() {
    log::log(log_level::detailed, boost::format("interrupting stabilizer thread"));
    {
        // Under the mutex, so that the thread cannot miss the wake-up
        // between its test of running and its wait.
        std::lock_guard<std::mutex> lock(wait_->mutex);
        wait_->running = false;
    }
    wait_->wake.notify_all();
    if (!thread_) return;
    thread_->join();
    thread_.reset();
}

bool stabilizer::running() const {
    std::lock_guard<std::mutex> lock(wait_->mutex);
    return wait_->running;
}

void stabilizer::thread_main() {
    const sys::seh_translator_guard guard;
    const id self = ring_.get_self().id;
    log::log(log_level::debug,
             boost::format("node %x - entering stabilizing thread min interval %u ms - max interval %u ms") % self %
                 min_stabilization_interval.count() % max_stabilization_interval.count());
    std::mt19937 engine(static_cast<std::uint32_t>(sys::high_resolution_now()));
    {
        std::lock_guard<std::mutex> lock(wait_->mutex);
        wait_->pass_thread = std::this_thread::get_id();
    }
    while (running()) {
        try {
            cycle(engine);
        } catch (const std::exception& e) {
            log::log(log_level::error,
                     boost::format("node %x - exception caught in the stabilizing thread: %s") % self % e.what());
        } catch (...) {
            log::log(log_level::error, boost::format("node %x - unknown exception caught in the stabilizing thread") % self);
        }
    }
    log::log(log_level::debug, boost::format("node %x - exiting stabilizing thread") % self);
}

void stabilizer::cycle(std::mt19937& engine) {
    wait();
    if (!running()) return;

    const arc before = ring_.get_arc();
    check_came_back();
    for (;;) {
        const error_code error = ring_.stabilize();
        if (!running() || ring_.stopping().raised()) return;
        if (!error) break;
        log::log(log_level::error,
                 boost::format("node %x - could not stabilize: %s") % before.self.id % error.message());
        if (!sleep(stabilization_back_off(engine))) return;
    }

    const arc after = ring_.get_arc();
    const bool changed = after != before;
    if (changed && after.is_valid()) {
        log::log(log_level::debug, boost::format("node %x - the arc changed - predecessor: %s - successor: %s") %
                                       after.self.id % after.predecessor.endpoint % after.successor.endpoint);
    }
    // Keys are neither migrated to nor replicated on a neighbour that does
    // not fit this ring.
    const bool coherent = check_coherence(after);
    if (coherent && !changed && after.is_valid() && !is_alone(after)) ring_.migrate_and_replicate();

    {
        std::lock_guard<std::mutex> lock(wait_->mutex);
        // A range still arriving is pulled again at the shortest interval,
        // and strays whose owners the ring did not settle are handed over
        // again.
        wait_->interval =
            next_stabilization_interval(wait_->interval, changed || ring_.arriving() || ring_.strays_unsettled());
    }
    if (changed) {
        log::log(log_level::debug,
                 boost::format("reset stabilization interval to %d ms") % min_stabilization_interval.count());
        if (after.is_valid()) log::log(log_level::debug, boost::format("current stable arc: %x") % after);
    }
}

void stabilizer::wait() {
    log::log(log_level::detailed, boost::format("waiting for next stabilization event"));
    std::unique_lock<std::mutex> lock(wait_->mutex);
    if (!wait_->running) return;
    if (wait_->pass_requested) {
        // Asked for while the last pass ran: one second after it, so that
        // requests arriving all the time do not keep the thread busy.
        wait_->pass_requested = false;
        wait_->wake.wait_for(lock, min_stabilization_interval, [this] { return !wait_->running; });
        return;
    }
    // One wait: the stop's notification, a pass request, or any other
    // wake-up ends it.
    wait_->wake.wait_for(lock, wait_->interval);
    wait_->pass_requested = false;
}

bool stabilizer::sleep(milliseconds duration) {
    std::unique_lock<std::mutex> lock(wait_->mutex);
    return !wait_->wake.wait_for(lock, duration, [this] { return !wait_->running; });
}

bool stabilizer::check_coherence(const arc& own) {
    bool incoherent = false;
    if (error_code error = ring_.check_configuration_coherence(own.predecessor, incoherent)) {
        log::log(log_level::error, boost::format("could not check configuration coherence with our predecessor (%s): %s") %
                                       own.predecessor.id % error.message());
    }
    if (incoherent) return false;
    if (error_code error = ring_.check_configuration_coherence(own.successor, incoherent)) {
        log::log(log_level::error, boost::format("could not check configuration coherence with our successor (%s): %s") %
                                       own.successor.id % error.message());
    }
    return !incoherent;
}

void stabilizer::check_came_back() {
    const arc own = ring_.get_arc();
    if (check_if_back(ring_, own, remembered_, true)) {
        log::log(log_level::info, boost::format("node %x - predecessor %x came back to life") % own.self.id %
                                      remembered_.predecessor.id);
    }
    if (check_if_back(ring_, own, remembered_, false)) {
        log::log(log_level::info, boost::format("node %x - successor %x came back to life, better suited than %x") %
                                      own.self.id % remembered_.successor.id % own.successor.id);
        node_info previous;
        ring_.successor_changed(remembered_.successor, previous);
    }
}

bool check_if_back(node& ring, const arc& own, arc& remembered_arc, bool predecessor_slot) {
    const node_info& current = predecessor_slot ? own.predecessor : own.successor;
    node_info& remembered = predecessor_slot ? remembered_arc.predecessor : remembered_arc.successor;
    // x lies strictly between `near` and the node, on the slot's side.
    auto closer_than = [&](const id& x, const id& near) {
        return predecessor_slot ? interval{near, own.self.id}.contains_open(x)
                                : interval{own.self.id, near}.contains_open(x);
    };

    if (current.id != own.self.id && current.has_endpoint()) {
        if (!remembered.has_endpoint() || closer_than(current.id, remembered.id)) {
            remembered = current;
            return false;
        }
    }
    if (!remembered.has_endpoint()) return false;
    if (!closer_than(remembered.id, current.id)) return false;
    log::log(log_level::debug, boost::format("node %x - checking if %x is back") % own.self.id % remembered.id);
    arc answer;
    if (ring.ping(remembered, answer)) return false;
    if (predecessor_slot || current.id == own.self.id || !current.has_endpoint()) return true;
    // The successor standing in keeps answering replica reads of this
    // node's range until it has a closer predecessor; writes copied to the
    // returned node alone meanwhile would leave those copies behind.
    if (ring.ping(current, answer)) return true;
    if (answer.predecessor.id == remembered.id) return true;
    log::log(log_level::debug, boost::format("node %x - %x is back, but %x has not taken it as its predecessor yet") %
                                   own.self.id % remembered.id % current.id);
    return false;
}

}  // namespace kel::chord
