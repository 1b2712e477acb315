// The kelsh program end to end: its command line, one-shot runs with
// arguments and piped standard input, and the interactive prompt through a
// pseudo-terminal, against a node on a loopback port: the in-memory node of
// the client tests, and a real keld when this tree's keld serves.
#include "core/testing/program_runner.hpp"
#include "core/version.hpp"
#include "network/handle/testing/memory_node.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::tcp;

// Bounds one whole run of kelsh, and also the wait for its first prompt; it is well above the ten
// seconds after which an operation times out.
constexpr auto program_deadline = std::chrono::seconds(60);

using kel::testing::program_options;
using kel::testing::program_result;
using kel::testing::running_program;

// A loopback port that refuses connections: bound, never listening.
class refusing_port {
public:
    // Binding to port 0 lets the system choose a free port. Staying bound keeps other programs
    // from taking it, and since nothing listens, a connection is refused at once.
    refusing_port() : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    // Has to be declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    tcp::socket socket_;
};

// A keld of this tree listening on a free loopback port, when it can serve.
class keld_node {
public:
    // Ends in one of two states: the node accepts connections and `failure_` is empty, or
    // `failure_` says why not. It does not throw for a node that fails to serve, so a test has to
    // look at `failure()` before using the endpoint.
    keld_node() {
        const std::uint16_t port = free_port();
        endpoint_ = "127.0.0.1:" + std::to_string(port);
        program_options options;
        options.arguments = {"--address", endpoint_, "--transient"};
        keld_ = std::make_unique<running_program>(KELD_PROGRAM, options);
        // Up when it accepts a connection; given up when it ends first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts(port)) return;
            // Waiting for the end of the process is also the pause between two connection
            // attempts, so a node that dies early is noticed within 100 ms instead of after the
            // full 10 seconds.
            if (keld_->ended_within(std::chrono::milliseconds(100))) {
                // The process has already ended, so a limit of zero is enough to collect its exit
                // code and output.
                const program_result ended = keld_->wait(std::chrono::milliseconds(0));
                failure_ = "keld ended with " + std::to_string(ended.exit_code) + ": " + ended.standard_error;
                // Without this the destructor would signal and wait for a process that is gone.
                keld_.reset();
                return;
            }
        }
        // The process is kept here, unlike above: it still runs, and the destructor has to stop
        // it.
        failure_ = "keld did not listen on " + endpoint_ + " within 10 seconds";
    }
    // Does nothing when the process was already seen to end. A node that ignores SIGTERM is
    // reported as a test failure, since a destructor has no result to return.
    ~keld_node() {
        if (!keld_) return;
        keld_->send_signal(SIGTERM);
        if (keld_->wait(std::chrono::seconds(10)).timed_out) ADD_FAILURE() << "keld did not stop";
    }

    const std::string& failure() const { return failure_; }
    const std::string& endpoint() const { return endpoint_; }

    // Sends `signal` to the node while it runs.
    void signal(int signal) const { keld_->send_signal(signal); }

    // Once this has returned true the process object is gone, so `signal` must not be called any
    // more; after false the node is still held and can be waited for again.
    bool ends_within(std::chrono::milliseconds limit) {
        if (!keld_->ended_within(limit)) return false;
        keld_.reset();
        return true;
    }

private:
    // The system picks the port, and the acceptor gives it up when the function returns, so that
    // keld can bind it.
    static std::uint16_t free_port() {
        boost::asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        return probe.local_endpoint().port();
    }
    // The overload with an error code turns a refused connection into false instead of an
    // exception. The probe's socket closes on return, so the node sees a connection that sends
    // nothing.
    static bool accepts(std::uint16_t port) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
        return !error;
    }

    std::string endpoint_;
    std::string failure_;
    std::unique_ptr<running_program> keld_;
};

// The version number is written out here while the build comes from the program's own header, so
// raising the version means changing this text as well.
std::string banner() { return std::string("keldaran shell version 1.2.0 build ") + kel::build_identifier + "\n"; }

// The tests compare whole outputs with these texts, so the punctuation and the final newline
// count.
const std::string farewell = "Thank you for flying kel, we hope to see you soon.\n";
const std::string not_found = "An entry matching the provided alias cannot be found.\n";
const std::string invalid_argument = "The argument is invalid.\n";

// A pseudo-terminal for a program's standard input, without echo and with
// carriage returns passed as they are.
class pseudo_terminal {
public:
    // When no terminal can be had, the object stays empty and `opened()` is false, which lets a
    // test skip instead of fail.
    pseudo_terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ < 0) return;
        // The other side of the terminal cannot be opened until access has been granted and the
        // lock removed.
        EXPECT_EQ(0, grantpt(master_));
        EXPECT_EQ(0, unlockpt(master_));
        // `ptsname` returns a buffer that a later call may overwrite, so the name is copied.
        path_ = ptsname(master_);
        // Held open while the program runs, so the terminal keeps the mode set here.
        terminal_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(terminal_, 0);
        // The current mode is read first and just two flags are cleared. Line editing stays on,
        // and it is what turns a "\x04" at the start of a line into an end of file.
        termios mode{};
        tcgetattr(terminal_, &mode);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // nobody reads the echo
        mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // carriage returns reach the shell
        tcsetattr(terminal_, TCSANOW, &mode);
    }
    ~pseudo_terminal() {
        if (terminal_ >= 0) close(terminal_);
        if (master_ >= 0) close(master_);
    }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    bool opened() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    // What is written to the master side appears as keyboard input on the terminal. The system
    // holds it until somebody reads, so keys can be typed before the program has started.
    void type(const std::string& keys) const {
        EXPECT_EQ(static_cast<ssize_t>(keys.size()), write(master_, keys.data(), keys.size()));
    }

private:
    int master_;
    int terminal_ = -1;
    std::string path_;
};

class kelsh_program : public ::testing::Test {
protected:
    // One run with these arguments and these bytes as standard input (a
    // file), its standard output appended to `output` when one is named.
    static program_result run(const std::vector<std::string>& args, const std::string& input = "",
                              const std::string& output = "") {
        program_options options;
        options.arguments = args;
        options.standard_input = input;
        options.standard_output_path = output;
        return finish(kel::testing::run_program(KELSH_PROGRAM, options, program_deadline));
    }

    // One run with a pseudo-terminal as standard input, typing `typed` (a
    // "\x04" at the start of a line is the end-of-file key). Nothing when
    // the system has no pseudo-terminal to give. Standard output is appended
    // to `output` when one is named.
    static std::optional<program_result> run_at_terminal(const std::vector<std::string>& args,
                                                         const std::string& typed, const std::string& output = "") {
        // Has to outlive the run: closing the master side would hang up the terminal while kelsh
        // is still reading.
        pseudo_terminal terminal;
        if (!terminal.opened()) return std::nullopt;
        program_options options;
        options.arguments = args;
        options.standard_input_path = terminal.path();
        options.standard_output_path = output;
        // Typed before the program starts, which works because the terminal queues its input and
        // its mode is already set.
        terminal.type(typed);
        return finish(kel::testing::run_program(KELSH_PROGRAM, options, program_deadline));
    }

private:
    // Adds the failure but still returns the result, so the caller's own comparisons also run and
    // show how far the program came.
    static program_result finish(program_result result) {
        if (result.timed_out) ADD_FAILURE() << "kelsh did not end";
        return result;
    }
};

TEST_F(kelsh_program, command_line_without_a_node) {
    const program_result help = run({"--help"});
    EXPECT_EQ(0, help.exit_code);
    // A position of 0 means that the output begins with this text, which leaves the list of
    // options free to change.
    EXPECT_EQ(0u, help.standard_output.find(banner() + "\nAllowed options:\n"));
    EXPECT_NE(std::string::npos, help.standard_output.find("--daemon arg (=127.0.0.1:2836)"));
    EXPECT_EQ("", help.standard_error);

    const program_result version = run({"-v"});
    EXPECT_EQ(0, version.exit_code);
    EXPECT_EQ(banner(), version.standard_output);

    // In turn: an endpoint without a port, a port one above the highest (65535), the option
    // without its value, and the option given twice.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--daemon", "127.0.0.1"}, {"--daemon", "127.0.0.1:65536"}, {"--daemon"},
             {"--daemon", "127.0.0.1:1", "--daemon", "127.0.0.1:2"}}) {
        const program_result refused = run(bad);
        EXPECT_EQ(1, refused.exit_code) << bad.size();
        // The error goes to standard error and the list of options to standard output, so the two
        // are checked apart.
        EXPECT_EQ(0u, refused.standard_error.find("Error: ")) << refused.standard_error;
        EXPECT_NE(std::string::npos, refused.standard_output.find("Allowed options:")) << bad.size();
    }
    // A value that is no endpoint is named in the refusal.
    for (const std::string value : {"127.0.0.1", "127.0.0.1:65536"}) {
        const program_result refused = run({"--daemon", value});
        EXPECT_EQ("Error: the argument ('" + value + "') for option '--daemon' is invalid\n", refused.standard_error);
    }
}

TEST_F(kelsh_program, an_unreachable_node_ends_the_start) {
    // Kept alive during the run, so that no other program can start listening on the port.
    const refusing_port port;
    const program_result result = run({"--daemon", "127.0.0.1:" + std::to_string(port.port()), "get", "foo"});
    EXPECT_EQ(1, result.exit_code);
    EXPECT_EQ("", result.standard_output);
    EXPECT_EQ("exception caught: Connection refused.\n", result.standard_error);
}

// The same runs against each kind of node.
class kelsh_against_node : public kelsh_program, public ::testing::WithParamInterface<std::string> {
protected:
    // Exactly one of `memory_` and `keld_` is set for a test that runs, and the tests use this to
    // tell which kind of node they have. A skip in here also skips the test body.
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

    // Puts the option in front, so {"get", "foo"} becomes --daemon, the endpoint, get, foo. With
    // no words just the option is left, and kelsh takes its commands from standard input.
    std::vector<std::string> command(std::vector<std::string> words) const {
        words.insert(words.begin(), {"--daemon", endpoint_});
        return words;
    }

    std::unique_ptr<kel::testing::memory_node> memory_;
    std::unique_ptr<keld_node> keld_;
    std::string endpoint_;
};

TEST_P(kelsh_against_node, one_shot_runs) {
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // a, zero, b, 0xff, carriage return and newline make 6 bytes. They must come back unchanged.
    const std::string binary("a\0b\xff\r\n", 6);
    struct run_case {
        std::vector<std::string> words;
        std::string input;
        int exit_code;
        std::string out;
        std::string err;
    };
    // The limits follow from 64-bit microseconds, whose maximum of 9223372036854775807 is about
    // 9223372036854.8 seconds. As an absolute time, 9223372036855 is therefore just too large.
    // Counted from now, 9223372036854 would still fit by itself, but not once the current time is
    // added. The accepted 2000000000 is 2033.05.18-03.33.20, and reading it again after the
    // refusals shows that they left it alone.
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
        // Times that would wrap in microseconds change nothing.
        {{"expires_from_now", "foo", "18446744073709551615"}, "", 1, "", invalid_argument},
        {{"expires_from_now", "foo", "9223372036854775807"}, "", 1, "", invalid_argument},
        {{"expires_from_now", "foo", "9223372036854"}, "", 1, "", invalid_argument},
        {{"expires_at", "foo", "9223372036854775808"}, "", 1, "", invalid_argument},
        {{"expires_at", "foo", "9223372036855"}, "", 1, "", invalid_argument},
        {{"get_expiry", "foo"}, "", 0, "2033.05.18-03.33.20.000 UTC", ""},
        {{"remove", "foo"}, "", 0, "", ""},
        {{"get", "foo"}, "", 1, "", not_found},
        {{"get", "foo", "bar"}, "", 1, "",
         "parse error, expecting: <eoi>\ncannot parse command (type `help` for a list of supported commands)\n"},
        {{"hop"}, "", 0, "Moi, je n'aime pas les hops!\n", ""},
    };
    // Each case is a kelsh process of its own, but they share one node and run in list order:
    // later cases read, change or remove what earlier ones stored, so they cannot be reordered
    // freely.
    for (const auto& c : cases) {
        const program_result result = run(command(c.words), c.input);
        // A case without words passes its command through standard input, so that text names it in
        // a failure message.
        const std::string name = c.words.empty() ? c.input : c.words[0];
        EXPECT_EQ(c.exit_code, result.exit_code) << name;
        EXPECT_EQ(c.out, result.standard_output) << name;
        EXPECT_EQ(c.err, result.standard_error) << name;
    }
}

TEST_P(kelsh_against_node, stop_node_stops_the_node) {
    const program_result result = run(command({"stop_node", endpoint_, "maintenance"}));
    EXPECT_EQ(0, result.exit_code) << result.standard_error;
    EXPECT_EQ("", result.standard_output);
    // The in-memory node lives in the test process and is asked for the reason it received; a real
    // keld is judged by whether its process ends.
    if (memory_) {
        EXPECT_EQ("maintenance", memory_->stop_reason());
    }
    if (keld_) {
        EXPECT_TRUE(keld_->ends_within(std::chrono::seconds(10)));
    }
}

TEST_P(kelsh_against_node, interactive_prompt_at_a_terminal) {
    // The first line ends in a carriage return and a newline, and the stored value must come back
    // without the return. "GET" checks that commands in capitals are not accepted, and the empty
    // line before the end-of-file key is a command of its own.
    const auto session =
        run_at_terminal(command({}), "put greeting hello world\r\nget greeting\nget missing\nGET x\n\n\x04");
    if (!session) GTEST_SKIP() << "no pseudo-terminal on this system";
    EXPECT_EQ(0, session->exit_code);
    // There are six prompts, one at the start and one after each of the five lines. Each shows the
    // outcome of the line before it: the missing entry turns "ok" into "ko", the unknown command
    // keeps it, and the empty line does not reset it. Failed commands do not change the exit code
    // of the session.
    EXPECT_EQ(banner() +
                  "\nok:kelsh> "
                  "\nok:kelsh> hello world"
                  "\nok:kelsh> "
                  "\nko:kelsh> "
                  "\nko:kelsh> "
                  "\nko:kelsh> " +
                  farewell,
              session->standard_output);
    EXPECT_EQ(not_found + "cannot parse command (type `help` for a list of supported commands)\n",
              session->standard_error);
}

TEST_P(kelsh_against_node, empty_piped_input_starts_and_leaves_the_prompt) {
    const program_result result = run(command({}), "");
    EXPECT_EQ(0, result.exit_code);
    // Empty input is not treated as an empty one-shot command: the prompt starts, meets the end of
    // the input at once and leaves with the farewell.
    EXPECT_EQ(banner() + "\nok:kelsh> " + farewell, result.standard_output);
    EXPECT_EQ("", result.standard_error);
}

TEST_P(kelsh_against_node, output_that_cannot_be_written_is_a_failure) {
    ASSERT_EQ(0, run(command({"put", "foo", "bar"})).exit_code);
    // `/dev/full` can be opened like any file, but a write to it fails with "No space left on
    // device", so the loss shows when the output is written.
    const program_result result = run(command({"get", "foo"}), "", "/dev/full");
    EXPECT_EQ(1, result.exit_code);
    EXPECT_EQ("cannot write to standard output: No space left on device\n", result.standard_error);

    // At the prompt: the lost prompt is reported once with its cause, a
    // command with nothing to print succeeds, and one whose output is lost
    // fails, as does the leaving with its farewell.
    const auto prompt = run_at_terminal(command({}), "put stored value\nget foo\n\x04", "/dev/full");
    if (!prompt) GTEST_SKIP() << "no pseudo-terminal on this system";
    EXPECT_EQ(1, prompt->exit_code);
    const std::string lost = "cannot write to standard output: No space left on device\n";
    EXPECT_EQ(lost + lost + lost, prompt->standard_error);
    // The put took effect although the prompt around it could not be shown.
    EXPECT_EQ("value", run(command({"get", "stored"})).standard_output);
}

TEST_F(kelsh_program, a_node_stopped_after_the_connection_times_out_in_ten_seconds) {
    // Needs a real process, because the in-memory node runs inside the test and could not be
    // frozen by a signal without freezing the test too.
    keld_node node;
    if (!node.failure().empty()) GTEST_SKIP() << "no serving keld in this tree: " << node.failure();
    const pseudo_terminal terminal;
    if (!terminal.opened()) GTEST_SKIP() << "no pseudo-terminal on this system";
    program_options options;
    options.arguments = {"--daemon", node.endpoint()};
    options.standard_input_path = terminal.path();
    // Started directly instead of through `run_at_terminal`, since the node has to be stopped
    // between the first prompt and the command.
    running_program shell(KELSH_PROGRAM, options);
    // Connected: the prompt shows. From here the node answers nothing, though
    // the system still takes its connections.
    ASSERT_TRUE(shell.wait_for_output("ok:kelsh> ", program_deadline)) << shell.standard_error();
    node.signal(SIGSTOP);
    terminal.type("get foo\n");
    // The limit leaves 5 seconds beyond the expected ten for a loaded machine. The outcome is kept
    // and checked after the next line, so that the node is resumed even when the message did not
    // come.
    const bool timed_out = shell.wait_for_output("The operation timed out.\n", std::chrono::seconds(15));
    // A stopped process does not act on SIGTERM until it is continued; without this the node's
    // destructor would wait its 10 seconds and report a failure.
    node.signal(SIGCONT);
    EXPECT_TRUE(timed_out) << "no time-out within 15 s: " << shell.standard_error();
    terminal.type("exit\n");
    const program_result result = shell.wait(program_deadline);
    EXPECT_EQ(0, result.exit_code);
    // The "ko" prompt directly before the farewell shows that the shell survived the time-out,
    // marked the command as failed and still accepted "exit".
    EXPECT_NE(std::string::npos, result.standard_output.find("\nko:kelsh> " + farewell)) << result.standard_output;
}

// Each TEST_P above runs once for each of these names. SetUp compares the name with "keld" and
// takes anything else for the in-memory node, so a new kind of node needs a branch there.
INSTANTIATE_TEST_SUITE_P(nodes, kelsh_against_node, ::testing::Values("memory_node", "keld"));

}  // namespace
