/*
 * Keeps one shared flag and its connect interrupt in step by changing both under the same mutex.
 */
#include "chord/stop_signal.hpp"

namespace kel::chord {

void stop_signal::raise() {
    publish([this] {
        state_->raised = true;
        state_->interrupt.raise();
    });
}

void stop_signal::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->raised = false;
    state_->interrupt.clear();
}

bool stop_signal::raised() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->raised;
}

bool stop_signal::sleep_for(std::chrono::milliseconds duration) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate is checked again at time-out, so a raise landing just then still gives false.
    return !state_->wake.wait_for(lock, duration, [this] { return state_->raised; });
}

}  // namespace kel::chord
