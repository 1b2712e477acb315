// Helpers of the end-to-end tests that run keld rings on loopback: keld
// processes, polling for an event against a deadline, the ring's shape as
// the nodes report it, and a client handle of the library.
#pragma once

#include "api/kel_api.h"
#include "network/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kel::testing {

namespace fs = boost::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr auto poll_step = std::chrono::milliseconds(200);

// Polls `done` until it holds or `limit` passes.
template <typename Predicate>
inline bool eventually(seconds limit, Predicate done) {
    const auto deadline = steady_clock::now() + limit;
    while (!done()) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_step);
    }
    return true;
}

inline tcp::endpoint loopback(std::uint16_t port) { return tcp::endpoint(make_address("127.0.0.1"), port); }

// The arc a node reports, when it answers.
inline std::optional<chord::arc> ping(std::uint16_t port) {
    boost::asio::io_context loop;
    network::client client(loop, loopback(port), 5);
    bool sent = false;
    const network::reply_result result = client.exchange(chord::chord_request_ping{}, sent);
    if (result.error) return std::nullopt;
    if (const auto* arc = std::get_if<chord::arc>(&result.reply)) return *arc;
    return std::nullopt;
}

// One transient keld process in its own directory; killed if still running
// at destruction.
class keld_process {
public:
    // `options` follow the common ones: the listen address, a debug log in
    // keld.log flushed every second, two partitions of 50 sessions.
    keld_process(const fs::path& directory, std::uint16_t port, std::optional<std::uint16_t> peer,
                 const std::vector<std::string>& options = {"--transient"})
        : port_(port), log_(directory / "keld.log") {
        fs::create_directories(directory);
        std::vector<std::string> args{KELD_PROGRAM, "-a", "127.0.0.1:" + std::to_string(port), "-l", "keld.log",
                                      "--log-level", "debug", "--log-flush-interval", "1", "-p", "2", "-s", "50"};
        args.insert(args.end(), options.begin(), options.end());
        if (peer) {
            args.push_back("--peer");
            args.push_back("127.0.0.1:" + std::to_string(*peer));
        }
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const fs::path output = directory / "keld.out";
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(directory.c_str()) != 0) _exit(127);
            execv(KELD_PROGRAM, argv.data());
            _exit(127);
        }
    }
    ~keld_process() {
        if (exited_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    keld_process(const keld_process&) = delete;
    keld_process& operator=(const keld_process&) = delete;

    std::uint16_t port() const { return port_; }
    std::string log() const {
        std::ifstream in(log_.string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void signal(int number) const { kill(pid_, number); }

    // The exit code when the process ended by itself within `limit`; -1
    // otherwise.
    int wait_exit(seconds limit) {
        eventually(limit, [&] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
            exited_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        });
        return exited_ ? exit_code_ : -1;
    }

    void kill_now() {
        signal(SIGKILL);
        wait_exit(seconds(10));
    }

private:
    const std::uint16_t port_;
    const fs::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
};

// Whether the nodes at `ports` form exactly one ring: every node answers
// with a valid arc and following the successors from any node visits each
// node once, every successor naming the node before it as its predecessor.
inline bool one_ring(const std::vector<std::uint16_t>& ports) {
    std::map<std::uint16_t, chord::arc> arcs;
    for (const auto port : ports) {
        const auto arc = ping(port);
        if (!arc || !arc->is_valid()) return false;
        arcs[port] = *arc;
    }
    std::set<std::uint16_t> visited;
    std::uint16_t at = ports.front();
    for (std::size_t step = 0; step < ports.size(); ++step) {
        const chord::arc& here = arcs[at];
        const auto next = arcs.find(here.successor.endpoint.port());
        if (next == arcs.end() || next->second.predecessor.id != here.self.id) return false;
        visited.insert(at);
        at = next->first;
    }
    return at == ports.front() && visited.size() == ports.size();
}

class client_handle {
public:
    explicit client_handle(std::uint16_t port) : handle_(kel_open_tcp()) {
        connected_ = handle_ != nullptr && kel_connect(handle_, "127.0.0.1", port) == 0;
    }
    ~client_handle() {
        if (handle_ != nullptr) kel_close(handle_);
    }
    bool connected() const { return connected_; }
    kel_error_t put(const std::string& alias, const std::string& content) {
        return kel_put(handle_, alias.c_str(), content.data(), content.size(), 0);
    }
    std::string get(const std::string& alias) {
        const void* content = nullptr;
        std::size_t size = 0;
        const kel_error_t status = kel_get_buffer(handle_, alias.c_str(), &content, &size);
        if (status != 0) return "status " + std::to_string(status);
        std::string result(static_cast<const char*>(content), size);
        kel_free_buffer(handle_, content);
        return result;
    }

private:
    kel_handle_t handle_;
    bool connected_ = false;
};

}  // namespace kel::testing
