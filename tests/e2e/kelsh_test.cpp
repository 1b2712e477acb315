// The kelsh program end to end: its command line, one-shot runs with
// arguments and piped standard input, and the interactive prompt through a
// pseudo-terminal, against a node on a loopback port: the in-memory node of
// the client tests, and a real keld when this tree's keld serves.
#include "config/file.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "core/version.hpp"
#include "network/handle/testing/memory_node.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;

constexpr auto program_deadline = std::chrono::seconds(60);

struct outcome {
    std::string out;
    std::string err;
    int exit_code = -1;
};

using kel::testing::read_file;
using kel::testing::write_file;

// Starts `program` with `args`, standard input from `input_fd`, standard
// output and error into files of `directory`.
pid_t start(const char* program, const std::vector<std::string>& args, int input_fd, const fs::path& directory) {
    const fs::path out = directory / "stdout";
    const fs::path err = directory / "stderr";
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0 || err_fd < 0 || dup2(input_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
            _exit(127);
        }
        execv(program, argv.data());
        _exit(127);
    }
    return child;
}

// The child's exit code once it ends within `limit`; nothing while it runs.
std::optional<int> exit_within(pid_t child, std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd exited{pidfd, POLLIN, 0};
        poll(&exited, 1, static_cast<int>(limit.count()));
        close(pidfd);
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != child) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void kill_and_reap(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

outcome finish(pid_t child, const fs::path& directory) {
    outcome result;
    const auto code = exit_within(child, program_deadline);
    if (!code) {
        kill_and_reap(child);
        ADD_FAILURE() << "kelsh did not end";
    }
    result.exit_code = code.value_or(-1);
    result.out = read_file(directory / "stdout");
    result.err = read_file(directory / "stderr");
    return result;
}

// A loopback port that refuses connections: bound, never listening.
class refusing_port {
public:
    refusing_port() : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
};

// A keld of this tree listening on a free loopback port, when it can serve.
class keld_node {
public:
    keld_node() {
        const std::uint16_t port = free_port();
        endpoint_ = "127.0.0.1:" + std::to_string(port);
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        child_ = start(KELD_PROGRAM, {"--address", endpoint_, "--transient"}, input, directory_.path());
        close(input);
        // Up when it accepts a connection; given up when it ends first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts(port)) return;
            if (const auto code = exit_within(child_, std::chrono::milliseconds(100))) {
                failure_ = "keld ended with " + std::to_string(*code) + ": " + read_file(directory_.path() / "stderr");
                child_ = -1;
                return;
            }
        }
        failure_ = "keld did not listen on " + endpoint_ + " within 10 seconds";
    }
    ~keld_node() {
        if (child_ <= 0) return;
        kill(child_, SIGTERM);
        if (exit_within(child_, std::chrono::seconds(10))) return;
        kill_and_reap(child_);
        ADD_FAILURE() << "keld did not stop";
    }

    const std::string& failure() const { return failure_; }
    const std::string& endpoint() const { return endpoint_; }

    bool ends_within(std::chrono::milliseconds limit) {
        if (!exit_within(child_, limit)) return false;
        child_ = -1;
        return true;
    }

private:
    static std::uint16_t free_port() {
        boost::asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        return probe.local_endpoint().port();
    }
    static bool accepts(std::uint16_t port) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
        return !error;
    }

    kel::testing::scoped_test_directory directory_;
    std::string endpoint_;
    std::string failure_;
    pid_t child_ = -1;
};

std::string banner() { return std::string("keldaran shell version 1.2.0 build ") + kel::build_identifier + "\n"; }

const std::string farewell = "Thank you for flying kel, we hope to see you soon.\n";
const std::string not_found = "An entry matching the provided alias cannot be found.\n";

class kelsh_program : public ::testing::Test {
protected:
    // One run with these arguments and these bytes as standard input (a file).
    outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        const fs::path input_path = directory_.path() / "stdin";
        write_file(input_path, input);
        const int input_fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
        const pid_t child = start(KELSH_PROGRAM, args, input_fd, directory_.path());
        close(input_fd);
        return finish(child, directory_.path());
    }

    // One run with a pseudo-terminal as standard input, typing `typed` (a
    // "\x04" at the start of a line is the end-of-file key). Nothing when
    // the system has no pseudo-terminal to give.
    std::optional<outcome> run_at_terminal(const std::vector<std::string>& args, const std::string& typed) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return std::nullopt;
        EXPECT_EQ(0, grantpt(master));
        EXPECT_EQ(0, unlockpt(master));
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(terminal, 0);
        termios mode{};
        tcgetattr(terminal, &mode);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // nobody reads the echo
        mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // carriage returns reach the shell
        tcsetattr(terminal, TCSANOW, &mode);
        EXPECT_EQ(static_cast<ssize_t>(typed.size()), write(master, typed.data(), typed.size()));
        const pid_t child = start(KELSH_PROGRAM, args, terminal, directory_.path());
        close(terminal);
        outcome result = finish(child, directory_.path());
        close(master);
        return result;
    }

    kel::testing::scoped_test_directory directory_;
};

TEST_F(kelsh_program, command_line_without_a_node) {
    const outcome help = run({"--help"});
    EXPECT_EQ(0, help.exit_code);
    EXPECT_EQ(0u, help.out.find(banner() + "\nAllowed options:\n"));
    EXPECT_NE(std::string::npos, help.out.find("--daemon arg (=127.0.0.1:2836)"));
    EXPECT_EQ("", help.err);

    const outcome version = run({"-v"});
    EXPECT_EQ(0, version.exit_code);
    EXPECT_EQ(banner(), version.out);

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--daemon", "127.0.0.1"}, {"--daemon", "127.0.0.1:65536"}, {"--daemon"},
             {"--daemon", "127.0.0.1:1", "--daemon", "127.0.0.1:2"}}) {
        const outcome refused = run(bad);
        EXPECT_EQ(1, refused.exit_code) << bad.size();
        EXPECT_EQ(0u, refused.err.find("Error: ")) << refused.err;
        EXPECT_NE(std::string::npos, refused.out.find("Allowed options:")) << bad.size();
    }
}

TEST_F(kelsh_program, an_unreachable_node_ends_the_start) {
    const refusing_port port;
    const outcome result = run({"--daemon", "127.0.0.1:" + std::to_string(port.port()), "get", "foo"});
    EXPECT_EQ(1, result.exit_code);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("exception caught: Connection refused.\n", result.err);
}

// The same runs against each kind of node.
class kelsh_against_node : public kelsh_program, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "keld") {
            keld_ = std::make_unique<keld_node>();
            if (!keld_->failure().empty()) GTEST_SKIP() << "no serving keld in this tree: " << keld_->failure();
            endpoint_ = keld_->endpoint();
        } else {
            memory_ = std::make_unique<kel::testing::memory_node>();
            endpoint_ = "127.0.0.1:" + std::to_string(memory_->port());
        }
    }

    std::vector<std::string> command(std::vector<std::string> words) const {
        words.insert(words.begin(), {"--daemon", endpoint_});
        return words;
    }

    std::unique_ptr<kel::testing::memory_node> memory_;
    std::unique_ptr<keld_node> keld_;
    std::string endpoint_;
};

TEST_P(kelsh_against_node, one_shot_runs) {
    const std::string binary("a\0b\xff\r\n", 6);
    struct run_case {
        std::vector<std::string> words;
        std::string input;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::vector<run_case> cases = {
        {{"put", "foo", "bar"}, "", 0, "", ""},
        {{"get", "foo"}, "", 0, "bar", ""},
        {{}, "get foo", 0, "bar", ""},
        {{"put", "foo", "again"}, "", 1, "", "An entry matching the provided alias already exists.\n"},
        {{"put", "file"}, binary, 0, "", ""},
        {{"get", "file"}, "", 0, binary, ""},
        {{"get_update", "file", "new", "content"}, "", 0, binary, ""},
        {{"get", "file"}, "", 0, "new content", ""},
        {{"get_expiry", "foo"}, "", 0, "infinite", ""},
        {{"expires_at", "foo", "2000000000"}, "", 0, "", ""},
        {{"get_expiry", "foo"}, "", 0, "2033.05.18-03.33.20.000 UTC", ""},
        {{"remove", "foo"}, "", 0, "", ""},
        {{"get", "foo"}, "", 1, "", not_found},
        {{"get", "foo", "bar"}, "", 1, "",
         "parse error, expecting: <eoi>\ncannot parse command (type `help` for a list of supported commands)\n"},
        {{"hop"}, "", 0, "Moi, je n'aime pas les hops!\n", ""},
    };
    for (const auto& c : cases) {
        const outcome result = run(command(c.words), c.input);
        const std::string name = c.words.empty() ? c.input : c.words[0];
        EXPECT_EQ(c.exit_code, result.exit_code) << name;
        EXPECT_EQ(c.out, result.out) << name;
        EXPECT_EQ(c.err, result.err) << name;
    }
}

TEST_P(kelsh_against_node, stop_node_stops_the_node) {
    const outcome result = run(command({"stop_node", endpoint_, "maintenance"}));
    EXPECT_EQ(0, result.exit_code) << result.err;
    EXPECT_EQ("", result.out);
    if (memory_) {
        EXPECT_EQ("maintenance", memory_->stop_reason());
    }
    if (keld_) {
        EXPECT_TRUE(keld_->ends_within(std::chrono::seconds(10)));
    }
}

TEST_P(kelsh_against_node, interactive_prompt_at_a_terminal) {
    const auto session =
        run_at_terminal(command({}), "put greeting hello world\r\nget greeting\nget missing\nGET x\n\n\x04");
    if (!session) GTEST_SKIP() << "no pseudo-terminal on this system";
    EXPECT_EQ(0, session->exit_code);
    EXPECT_EQ(banner() +
                  "\nok:kelsh> "
                  "\nok:kelsh> hello world"
                  "\nok:kelsh> "
                  "\nko:kelsh> "
                  "\nko:kelsh> "
                  "\nko:kelsh> " +
                  farewell,
              session->out);
    EXPECT_EQ(not_found + "cannot parse command (type `help` for a list of supported commands)\n", session->err);
}

TEST_P(kelsh_against_node, empty_piped_input_starts_and_leaves_the_prompt) {
    const outcome result = run(command({}), "");
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ(banner() + "\nok:kelsh> " + farewell, result.out);
    EXPECT_EQ("", result.err);
}

INSTANTIATE_TEST_SUITE_P(nodes, kelsh_against_node, ::testing::Values("memory_node", "keld"));

}  // namespace
