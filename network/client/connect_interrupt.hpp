// Ends the connects a thread waits on when its work is stopped. A peer that
// never answers a connection (a firewalled address, a full accept queue)
// would otherwise hold the thread for the whole connect time-out, twice on
// a patient thread (connect_patience.hpp), whatever stop came meanwhile.
#pragma once

#include <chrono>

namespace kel::network {

// A flag that a poll() can wait on: an eventfd, readable from raise() until
// clear(). Any thread may raise or clear it.
class connect_interrupt {
public:
    // Without a descriptor left for it, the interrupt never fires: connects
    // then end at their time-out, as they would without one.
    connect_interrupt() noexcept;
    ~connect_interrupt();

    connect_interrupt(const connect_interrupt&) = delete;
    connect_interrupt& operator=(const connect_interrupt&) = delete;

    void raise() const noexcept;
    void clear() const noexcept;

    // The descriptor to poll for POLLIN; -1 when there is none, which
    // poll() skips.
    int descriptor() const noexcept { return descriptor_; }

private:
    const int descriptor_;
};

// While it lives, the calling thread's connects, and the pause between the
// two tries of a patient thread, end with operation_aborted as soon as
// `interrupt` is raised. REQUIRES: `interrupt` outlives the object.
class interruptible_connects {
public:
    explicit interruptible_connects(const connect_interrupt& interrupt);
    ~interruptible_connects();

    interruptible_connects(const interruptible_connects&) = delete;
    interruptible_connects& operator=(const interruptible_connects&) = delete;

private:
    const connect_interrupt* const previous_;
};

// The interrupt that the calling thread's connects watch; null for none.
const connect_interrupt* thread_connect_interrupt() noexcept;

// Sleeps for `pause` unless the calling thread's interrupt is or gets
// raised. Returns false when it was.
bool pause_unless_interrupted(std::chrono::milliseconds pause);

}  // namespace kel::network
