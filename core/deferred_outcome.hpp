// kel::deferred_outcome, the outcome of work that goes on after its caller
// has moved on: one thread sets it once, and whoever waits for it either
// finds it set or leaves a callback that the setting thread runs.
//
// A request whose answer must wait for such work answers from the callback;
// when the work ended before the answer was made, it answers at once.
//
// Thread-safe.
#pragma once

#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace kel {

class deferred_outcome {
public:
    using callback = std::function<void(const boost::system::error_code&)>;

    // Once: the outcome; runs the callback left meanwhile, on this thread.
    // REQUIRES: the callback does not throw.
    void set(const boost::system::error_code& outcome) noexcept {
        callback waiting;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            outcome_ = outcome;
            set_ = true;
            waiting.swap(then_);
        }
        was_set_.notify_all();
        if (waiting) waiting(outcome);
    }

    // True, with the outcome in `outcome`, once it is set.
    bool get(boost::system::error_code& outcome) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        outcome = outcome_;
        return set_;
    }

    // Blocks until the outcome is set, and returns it.
    boost::system::error_code wait() const {
        std::unique_lock<std::mutex> lock(mutex_);
        was_set_.wait(lock, [this] { return set_; });
        return outcome_;
    }

    // Once: `then` runs with the outcome, here when it is set already, else
    // on the thread that sets it.
    void on_set(callback then) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!set_) {
                then_ = std::move(then);
                return;
            }
        }
        then(outcome_);
    }

private:
    mutable std::mutex mutex_;
    boost::system::error_code outcome_;  // guarded by mutex_ until set_
    bool set_ = false;                   // guarded by mutex_
    callback then_;                      // guarded by mutex_
    mutable std::condition_variable was_set_;
};

}  // namespace kel
