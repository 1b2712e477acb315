#include "network/client/connect_interrupt.hpp"

#include <cerrno>
#include <cstdint>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kel::network {

namespace {

thread_local const connect_interrupt* watched_interrupt = nullptr;

// An eventfd above the standard streams: a process started with one of them
// closed would get it there, and daemonizing points those at /dev/null,
// which reads as always raised.
int open_descriptor() noexcept {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

}  // namespace

connect_interrupt::connect_interrupt() noexcept : descriptor_(open_descriptor()) {}

connect_interrupt::~connect_interrupt() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void connect_interrupt::raise() const noexcept {
    if (descriptor_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter is readable already.
    [[maybe_unused]] const auto written = ::write(descriptor_, &one, sizeof one);
}

void connect_interrupt::clear() const noexcept {
    if (descriptor_ < 0) return;
    std::uint64_t count = 0;
    // Reading resets the counter; an empty one fails with EAGAIN.
    [[maybe_unused]] const auto read = ::read(descriptor_, &count, sizeof count);
}

interruptible_connects::interruptible_connects(const connect_interrupt& interrupt) : previous_(watched_interrupt) {
    watched_interrupt = &interrupt;
}

interruptible_connects::~interruptible_connects() { watched_interrupt = previous_; }

const connect_interrupt* thread_connect_interrupt() noexcept { return watched_interrupt; }

bool pause_unless_interrupted(std::chrono::milliseconds pause) {
    const connect_interrupt* interrupt = watched_interrupt;
    if (interrupt == nullptr || interrupt->descriptor() < 0) {
        std::this_thread::sleep_for(pause);
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd raised{interrupt->descriptor(), POLLIN, 0};
        const int n = ::poll(&raised, 1, static_cast<int>(left.count()));
        if (n > 0) return false;
        if (n < 0 && errno != EINTR) {
            std::this_thread::sleep_for(left);
            return true;
        }
    }
}

}  // namespace kel::network
