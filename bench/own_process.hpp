// For the benchmarks that measure memory: the resident memory of this
// process, and a side run in a child process of its own, forked before
// anything is allocated (a side measured after another would reuse the
// memory the other freed and look smaller than it is).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace kel::bench {

// VmRSS of /proc/self/status, in bytes.
inline std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Runs `side` in a child process and reads its figures (a plain record)
// back through a pipe; exits when the child fails.
template <typename Figures>
Figures in_own_process(const std::function<Figures()>& side) {
    int channel[2];
    if (::pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        ::close(channel[0]);
        const Figures f = side();
        const bool written = ::write(channel[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    Figures f{};
    const bool read = ::read(channel[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measuring process failed\n");
        std::exit(1);
    }
    return f;
}

}  // namespace kel::bench
