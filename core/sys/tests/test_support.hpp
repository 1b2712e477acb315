// Helpers of the platform layer's tests: whole files and child processes.
#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace testing {

inline std::string read_file(const boost::filesystem::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The child's wait status; a child still running after the limit is killed,
// and its status then says so (SIGKILL).
inline int wait_for_child(pid_t child, std::chrono::seconds limit = std::chrono::seconds(30)) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return status;
}

// Runs body in a forked child that ends with body's result; returns the
// child's wait status.
inline int run_in_child(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    return wait_for_child(child);
}

}  // namespace testing
}  // namespace sys
}  // namespace kel
