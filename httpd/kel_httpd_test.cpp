// Runs kel_httpd as an operator would: its command line, its start and stop,
// and its pages against a running keld (in headless Chromium as well).

#include "api/testing/once_arrived.hpp"
#include "config/json/generator.hpp"
#include "config/json/parser.hpp"
#include "config/json/value.hpp"
#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "core/text_format.hpp"
#include "network/handle/api_handle.hpp"
#include "network/protocol/records.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` has passed.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit independent of changes to the system time. The predicate
    // runs at least once, and the deadline is looked at only between calls, so a slow predicate
    // such as an HTTP request can overrun the limit by its own duration.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

using kel::testing::program_result;
using kel::testing::running_program;

// Starts `program` with `arguments` in `directory`.
std::unique_ptr<running_program> start(const std::string& program, std::vector<std::string> arguments,
                                       const fs::path& directory) {
    // Returns while the program is still running. The caller ends it with send_signal and collects
    // its exit code and output with wait.
    return std::make_unique<running_program>(
        program, kel::testing::program_options{std::move(arguments), "", directory.string(), {}, {}, {}});
}

// Binding to port 0 lets the system choose an unused port. The acceptor closes on return, so the
// number is not reserved and should be used soon.
std::uint16_t free_port() {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// A completed connection is the only evidence taken that a server is up; the socket closes on
// return without sending anything. Errors become false, so this can serve as a polling predicate
// while the server starts.
bool accepts_connections(std::uint16_t port) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

// Stays entirely empty when no complete header was received, so a test comparing the status line
// fails with a readable message instead of an exception.
struct http_reply {
    std::string status_line;
    std::string headers;
    std::string body;  // gunzipped when sent with gzip
};

std::string gunzip(const std::string& compressed) {
    z_stream stream{};
    // In zlib's convention 15 is the largest window and the added 16 makes it expect a gzip header
    // and trailer rather than a zlib one.
    inflateInit2(&stream, 15 + 16);
    // Inflation happens in one call, so the output needs its full room beforehand: 1 << 22 is 4
    // MiB. A larger, truncated or damaged body does not reach the end of the stream and gives an
    // empty string below.
    std::string output(1 << 22, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&stream, Z_FINISH);
    output.resize(result == Z_STREAM_END ? stream.total_out : 0);
    inflateEnd(&stream);
    return output;
}

// GET `target` and read until the bridge closes, for at most 60 seconds.
http_reply http_get(std::uint16_t port, const std::string& target) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // HTTP/1.0 with no further headers: the end of the reply is the moment the bridge closes the
    // connection, so no length has to be parsed.
    boost::asio::write(socket, boost::asio::buffer("GET " + target + " HTTP/1.0\r\n\r\n"));
    std::string received;
    // The error is ignored because end of file is how this read normally finishes; what was
    // received is judged afterwards from the text itself.
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(received),
                            [](const boost::system::error_code&, std::size_t) {});
    // Nothing is read until the context runs. If the time runs out, whatever has arrived so far is
    // still examined.
    io.run_for(60s);
    http_reply reply;
    const auto line_end = received.find("\r\n");
    const auto head_end = received.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) return reply;
    reply.status_line = received.substr(0, line_end);
    // The length runs two characters into the blank line, so the last header keeps its line end.
    // For "HTTP/1.0 200 OK", "A: b" and a blank line, line_end is 15 and head_end is 21, which
    // gives six characters from 17 on: "A: b" and its line end. Searches for a header with its
    // line end thus match the last one too.
    reply.headers = received.substr(line_end + 2, head_end - line_end);
    reply.body = received.substr(head_end + 4);
    if (reply.headers.find("Content-Encoding: gzip\r\n") != std::string::npos) reply.body = gunzip(reply.body);
    return reply;
}

// The parser returns an error code, so success is its absence.
bool parses_as_json(const std::string& text) {
    kel::www::json::value document;
    return !kel::www::json::parse(text, document);
}

// The document of `text` (an empty object when it does not parse), with a
// JSONP wrapping "name(...);" taken off first.
kel::www::json::structure json_object(std::string text, const std::string& callback = "") {
    // The prefix is the name and "(", the suffix the two characters ");". With "cb" and the 7
    // characters "cb({});", the middle starts at 3 and has 7 - 2 - 3 = 2 characters, "{}". The
    // length check keeps that subtraction from wrapping around; the suffix is cut off without
    // being compared.
    if (!callback.empty()) {
        if (text.rfind(callback + "(", 0) != 0 || text.size() < callback.size() + 3) return {};
        text = text.substr(callback.size() + 1, text.size() - callback.size() - 3);
    }
    kel::www::json::value document;
    if (kel::www::json::parse(text, document) || document.index() != kel::www::json::value::object) return {};
    return document.get<kel::www::json::structure>();
}

// The value at the path of member names `keys` in `object`, or null.
const kel::www::json::value* member_at(const kel::www::json::structure& object, std::vector<std::string> keys) {
    // Walks one object level for each key. A value that is not an object sets `current` to null,
    // so a further key finds nothing, while as the last key it is the answer. The result points
    // into `object`, which must outlive it.
    const kel::www::json::structure* current = &object;
    const kel::www::json::value* found = nullptr;
    for (const std::string& key : keys) {
        if (current == nullptr || !(found = kel::www::json::find_member(*current, key))) return nullptr;
        current = found->index() == kel::www::json::value::object ? &found->get<kel::www::json::structure>() : nullptr;
    }
    return found;
}

// Returns -1 for a missing member and for one of another kind. The values read with it here are
// counts, so -1 cannot be mistaken for an expected one.
std::int64_t integer_at(const kel::www::json::structure& object, std::vector<std::string> keys) {
    const kel::www::json::value* found = member_at(object, std::move(keys));
    return found && found->index() == kel::www::json::value::integer ? found->get<std::int64_t>() : -1;
}

// Gives each test a directory of its own, which serves as the working directory of the bridges it
// starts, so relative names such as "bridge.log" and "empty.json" resolve inside it.
class kel_httpd : public ::testing::Test {
protected:
    // Starts a bridge that logs to its console (kept by the runner, written
    // when the bridge ends) and to a log file of its own, read while it runs.
    std::unique_ptr<running_program> start_bridge(std::vector<std::string> args) {
        // A log left by an earlier bridge of the same test already holds the listening line, and
        // serving_bridge would return before the new bridge is ready.
        fs::remove(directory_.path() / "bridge.log");
        // The short flush interval matters to the callers that poll the log while the bridge runs.
        args.insert(args.end(), {"-o", "-l", "bridge.log", "--log-flush-interval", "1"});
        return start(KEL_HTTPD_PROGRAM, std::move(args), directory_.path());
    }
    // Reads the file anew at each call. Before the bridge has created it the stream fails to open
    // and the result is empty, which a poll takes as not ready yet.
    std::string bridge_log() const {
        std::ifstream in((directory_.path() / "bridge.log").string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Starts a bridge on a free port and waits until it serves and takes
    // stop requests (it logs the listening line after that).
    std::unique_ptr<running_program> serving_bridge(std::uint16_t port, std::vector<std::string> args = {}) {
        args.insert(args.end(), {"-a", "127.0.0.1:" + std::to_string(port)});
        auto bridge = start_bridge(args);
        // An EXPECT, because gtest's fatal assertions need a function returning void. After a
        // timeout the bridge is still returned, and the test goes on with the failure recorded.
        EXPECT_TRUE(wait_until([&] { return bridge_log().find("kel http bridge listening on") != std::string::npos; },
                               30s))
            << bridge->standard_error();
        return bridge;
    }

    kel::testing::scoped_test_directory directory_;
};

// Runs the program once for each case and compares the exit code and one piece of each output
// stream. An empty expected piece is found in any text, so "" means that the stream is not
// checked.
TEST_F(kel_httpd, command_line_outcomes) {
    struct command_case {
        std::vector<std::string> args;
        int exit_code;
        const char* in_out;
        const char* in_err;
    };
    // Creates a file of no bytes. It serves two cases: as a configuration file it reads as an
    // input/output error, and as a directory in the dump path it makes the path impossible to
    // create.
    std::ofstream(directory_.path().string() + "/empty.json").close();
    const std::vector<command_case> cases = {
        {{"--help"}, 0, "Allowed options", ""},
        {{"--help"}, 0, "--log-dump arg (=\"kel_error_dump.txt\")", ""},
        {{"--help"}, 0, "--log-flush-interval arg (=00:00:03)", ""},
        {{"-a", "127.0.0.1:0", "stray"}, 1, "Allowed options", "Error: "},
        {{"-v"}, 0, "keldaran http daemon version", ""},
        {{"--gen-config", "-t", "8"}, 0, "\"threads\": 1", ""},
        {{"-t", "0"}, 1, "Allowed options", "Error: invalid threads count"},
        {{"--no-such-option"}, 1, "Allowed options", "Error: "},
        {{"-c", "empty.json"}, 1, "", "Could not load the configuration file empty.json: Input/output error"},
        {{"-c", "missing.json"}, 1, "", "Error: invalid configuration file"},
        // A dump path through a regular file can never be created.
        {{"--log-dump", "empty.json/dump.txt", "-a", "127.0.0.1:0"}, EINVAL, "", "cannot initialize error handling: "},
    };
    for (const command_case& c : cases) {
        const program_result bridge =
            kel::testing::run_program(KEL_HTTPD_PROGRAM, {c.args, "", directory_.path().string(), {}, {}, {}}, 30s);
        EXPECT_EQ(bridge.exit_code, c.exit_code) << c.args[0];
        EXPECT_NE(bridge.standard_output.find(c.in_out), std::string::npos)
            << c.args[0] << ": " << bridge.standard_output;
        EXPECT_NE(bridge.standard_error.find(c.in_err), std::string::npos)
            << c.args[0] << ": " << bridge.standard_error;
    }
}

// The acceptor holds the port for the whole test, so the bridge cannot listen on it. The line
// "running keldaran http bridge" is logged only after the server has been constructed; its absence
// shows that the failure came from construction, and "bind" names the step that failed.
TEST_F(kel_httpd, busy_port_fails_in_bind_with_exit_1) {
    boost::asio::io_context io;
    tcp::acceptor busy(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto bridge = start_bridge({"-a", "127.0.0.1:" + std::to_string(busy.local_endpoint().port())});
    const program_result result = bridge->wait(30s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("bind"), std::string::npos) << result.standard_output;
    EXPECT_EQ(result.standard_output.find("running keldaran http bridge"), std::string::npos);
}

// A bridge whose node does not listen: the entry and cluster views answer
// 503, the node history its empty document.
TEST_F(kel_httpd, views_of_a_node_that_refuses) {
    // Both ports come from the system, but only the bridge's is put to use: no process is started
    // on the node's, so connections to it are refused.
    const std::uint16_t port = free_port();
    const std::string node = "127.0.0.1:" + std::to_string(free_port());
    auto bridge = serving_bridge(port, {"--node", node});
    const std::vector<std::string> targets{
        "/get?alias=a", "/cluster_status", "/cluster_topology",
        "/cluster_history?daemon=" + node + "&start=201502061000&end=201502061100&callback=cb"};
    for (const std::string& target : targets) {
        EXPECT_EQ(http_get(port, target).status_line, "HTTP/1.0 503 Service Unavailable") << target;
    }
    // Start and end are the same minute here. The history view reports a node it cannot reach as a
    // document with count 0, unlike the views above.
    const http_reply history =
        http_get(port, "/history?daemon=" + node + "&start=201502061000&end=201502061000&callback=cb");
    EXPECT_EQ(history.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(integer_at(json_object(history.body, "cb"), {"count"}), 0) << history.body;
    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait(30s).exit_code, 0);
}

// The request for an unknown route first proves that the bridge answers, so the exit code
// afterwards belongs to a bridge that was really serving. The shutdown message is looked for only
// after wait, when the output is complete.
TEST_F(kel_httpd, interrupt_stops_with_exit_0) {
    const std::uint16_t port = free_port();
    auto bridge = serving_bridge(port);
    EXPECT_EQ(http_get(port, "/no/route").status_line, "HTTP/1.0 400 Bad Request");
    bridge->send_signal(SIGINT);
    const program_result result = bridge->wait(30s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.standard_output.find("kel httpd bridge shutting down"), std::string::npos)
        << result.standard_output;
}

// Stop requests keep coming while the bridge tears down; none may reach the
// destroyed server or end the process by the signal.
TEST_F(kel_httpd, stop_requests_during_teardown_are_harmless) {
    // Signals alternate, SIGINT for even i and SIGTERM for odd. The first one starts the teardown,
    // so the rest arrive during it or after the process has ended. Three rounds give the race
    // between signal and teardown more chances; a process ended by a signal would not report exit
    // code 0.
    for (int round = 0; round < 3; ++round) {
        const std::uint16_t port = free_port();
        auto bridge = serving_bridge(port);
        for (int i = 0; i < 2000; ++i) bridge->send_signal(i % 2 ? SIGTERM : SIGINT);
        EXPECT_EQ(bridge->wait(30s).exit_code, 0) << "round " << round;
    }
}

// Against a running keld: its documents, JSONP, the refusals, and the pages
// as headless Chromium renders them.
class kel_httpd_with_node : public kel_httpd {
protected:
    // The node must accept connections before the bridge is started on it. The assertion ends
    // SetUp on failure, and gtest then skips the test body but still calls TearDown, which is why
    // that checks both pointers.
    void SetUp() override {
        node_port_ = free_port();
        node_ = start(KELD_PROGRAM,
                      {"-a", "127.0.0.1:" + std::to_string(node_port_), "-r", (directory_.path() / "depot").string(),
                       "--transient"},
                      directory_.path());
        ASSERT_TRUE(wait_until([&] { return accepts_connections(node_port_); }, 60s))
            << "keld does not serve: " << node_->standard_error();
        bridge_port_ = free_port();
        bridge_ = serving_bridge(bridge_port_, {"--node", node()});
    }
    // The bridge is stopped while its node is still up, so its clean exit is not disturbed by a
    // lost node. The node's own exit code is not checked here.
    void TearDown() override {
        if (bridge_) {
            bridge_->send_signal(SIGINT);
            EXPECT_EQ(bridge_->wait(30s).exit_code, 0);
        }
        if (node_) {
            node_->send_signal(SIGINT);
            node_->wait(60s);
        }
    }
    std::string node() const { return "127.0.0.1:" + std::to_string(node_port_); }

    std::uint16_t node_port_ = 0;
    std::uint16_t bridge_port_ = 0;
    std::unique_ptr<running_program> node_;
    std::unique_ptr<running_program> bridge_;
};

// Asks for each document three times: bare, which gives plain JSON from the bridge's own node;
// with a node and a callback, which gives the same kind of document wrapped as script; and with a
// callback but no node, which is refused.
TEST_F(kel_httpd_with_node, node_documents_as_json_and_jsonp) {
    for (const char* route : {"/global_status", "/config", "/topology"}) {
        const http_reply plain = http_get(bridge_port_, route);
        EXPECT_EQ(plain.status_line, "HTTP/1.0 200 OK") << route;
        EXPECT_NE(plain.headers.find("Content-Type: application/json\r\n"), std::string::npos) << route;
        EXPECT_TRUE(parses_as_json(plain.body)) << route << ": " << plain.body;

        const http_reply wrapped =
            http_get(bridge_port_, std::string(route) + "?daemon=" + node() + "&callback=cb");
        EXPECT_NE(wrapped.headers.find("Content-Type: text/javascript\r\n"), std::string::npos) << route;
        // Five characters are the wrapping alone, "cb(" and ");". The assertion is fatal because
        // the substrings below would wrap around on a shorter body. For "cb({});" the part parsed
        // is 7 - 5 = 2 characters from position 3.
        ASSERT_GE(wrapped.body.size(), 5u) << route;
        EXPECT_EQ(wrapped.body.substr(0, 3), "cb(") << route;
        EXPECT_EQ(wrapped.body.substr(wrapped.body.size() - 2), ");") << route;
        EXPECT_TRUE(parses_as_json(wrapped.body.substr(3, wrapped.body.size() - 5))) << route;

        EXPECT_EQ(http_get(bridge_port_, std::string(route) + "?callback=cb").status_line,
                  "HTTP/1.0 400 Bad Request")
            << route;
    }
    // A node that is neither the bridge's nor on its ring is not contacted.
    EXPECT_EQ(http_get(bridge_port_, "/config?daemon=127.0.0.2:" + std::to_string(free_port()) + "&callback=cb")
                  .status_line,
              "HTTP/1.0 403 Forbidden");
}

// A snapshot text that is not UTF-8 reaches the history document as
// well-formed UTF-8, each ill-formed part replaced by U+FFFD.
TEST_F(kel_httpd_with_node, snapshot_text_with_invalid_utf8_gives_valid_json) {
    // Must stay alive for as long as `nodes` and `reference` are used, since both point into it.
    // The node's reference is needed to form the alias under which its snapshots are looked up.
    const kel::www::json::structure topology = json_object(http_get(bridge_port_, "/cluster_topology").body);
    const kel::www::json::value* nodes = member_at(topology, {"nodes"});
    ASSERT_TRUE(nodes && nodes->index() == kel::www::json::value::array && !nodes->get<kel::www::json::collection>().empty());
    const kel::www::json::value* reference =
        kel::www::json::find_member(nodes->get<kel::www::json::collection>()[0].get<kel::www::json::structure>(), "reference");
    ASSERT_TRUE(reference && reference->index() == kel::www::json::value::text);

    kel::node_status snapshot;
    snapshot.timestamp = "2015-02-06T10:00:00Z";
    // Contains four ill-formed parts. 0xff can never occur in UTF-8, and 0xc0 0xaf is an overlong
    // form whose two bytes are each replaced, which makes three marks after "Linux ". The final
    // 0xe2 0x82 is a three-byte character cut short and counts as one part, so it yields one mark.
    snapshot.operating_system = "Linux \xff\xc0\xaf build \xe2\x82";
    kel::buffer<kel::scalable_allocator> encoded;
    ASSERT_FALSE(kel::serialization::marshal_node_status(snapshot, encoded));
    kel::api_handle handle(std::chrono::seconds(5));
    ASSERT_EQ(handle.connect("127.0.0.1", node_port_), 0);
    // The history view finds snapshots by this name: a fixed prefix, the node's reference and the
    // timestamp. The timestamp in the alias has to equal the one in the snapshot.
    const std::string alias = "kel.statistics." + reference->get<std::string>() + "." + snapshot.timestamp;
    ASSERT_EQ(handle.put(alias.c_str(), encoded.data(), encoded.size(), 0, true), 0);

    // Two days around the snapshot, whatever the bridge's time zone.
    const http_reply reply =
        http_get(bridge_port_, "/history?daemon=" + node() + "&start=201502050000&end=201502080000&callback=cb");
    ASSERT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    boost::system::error_code error;
    // Uses the generator only as a UTF-8 check: the whole body is passed as one text value with
    // ill-formed text refused, so the error tells whether the body was well formed. The generated
    // text is dropped.
    kel::www::json::generate(kel::www::json::value(reply.body), error, kel::www::json::invalid_utf8::refuse);
    EXPECT_FALSE(error) << "not UTF-8: " << reply.body;
    const kel::www::json::structure history = json_object(reply.body, "cb");
    // Fatal, because the next line takes element 0 of the results.
    ASSERT_EQ(integer_at(history, {"count"}), 1) << reply.body;
    const kel::www::json::value& first = member_at(history, {"results"})->get<kel::www::json::collection>()[0];
    const std::string replaced = "\xef\xbf\xbd";
    EXPECT_EQ(kel::www::json::find_member(first.get<kel::www::json::structure>(), "operating_system")->get<std::string>(),
              "Linux " + replaced + replaced + replaced + " build " + replaced);
}

TEST_F(kel_httpd_with_node, pages_render_in_headless_chromium) {
    const char* chromium = nullptr;
    // The loop does not stop at the first hit, so the second path wins when both exist.
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(candidate)) chromium = candidate;
    }
    if (!chromium) {
        GTEST_SKIP() << "chromium is not installed; install it with " << KEL_HTTPD_CHROMIUM_SCRIPT;
    }
    for (const char* route : {"/global_status", "/config", "/topology"}) {
        // Each run has its own profile directory, so no state carries over from one page to the
        // next. Adding 1 skips the slash: "/config" gives "chromium-config".
        const fs::path profile = directory_.path() / ("chromium-" + std::string(route + 1));
        const program_result browser = kel::testing::run_program(
            chromium,
            {{"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
              "--user-data-dir=" + profile.string(), "--dump-dom",
              "http://127.0.0.1:" + std::to_string(bridge_port_) + route},
             "",
             directory_.path().string(),
             {},
             {},
             {}},
            120s);
        ASSERT_EQ(browser.exit_code, 0) << route << ": " << browser.standard_error;
        // A JSON document is shown as text in one <pre> element.
        const std::string& dom = browser.standard_output;
        // Searched without the closing bracket, because the tag may carry attributes; the text
        // begins after the next ">". If the tag is missing, the later searches find nothing
        // either, and the assertion stops the test before any substring is taken.
        const auto open = dom.find("<pre");
        const auto text_start = dom.find('>', open);
        const auto close = dom.find("</pre>", text_start);
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << route << ": " << dom;
        std::string text = dom.substr(text_start + 1, close - text_start - 1);
        // The ampersand comes last so that text is unescaped once only: "&amp;lt;" must become
        // "&lt;", whereas replacing ampersands first would turn it into "<".
        for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
                 {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
            // The search resumes one position on, past the character just inserted. In "&amp;amp;"
            // the first replacement leaves "&amp;", which is then not replaced again.
            for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
                text.replace(at, entity.size(), character);
            }
        }
        EXPECT_TRUE(parses_as_json(text)) << route << ": " << text;
    }
}

namespace ring {

using kel::www::json::collection;
using kel::www::json::structure;

// Timestamps are formatted from ticks of 100 nanoseconds, so seconds are multiplied by this. The
// dates used here give about 1.4e16, well inside 64 bits.
constexpr std::int64_t ticks_per_second = 10'000'000;

// Three transient keld processes joined through the first, and a bridge on
// the first serving a document root with a page that shows /cluster_status.
// The bridge reads history dates in UTC.
class kel_httpd_with_ring : public kel_httpd {
protected:
    static constexpr std::size_t node_count = 3;

    // The first node must be serving before the others start, since they join through it.
    // Accepting connections does not mean that a node is part of the ring yet, so the last step
    // waits until the bridge's topology lists three nodes; the tests rely on that.
    void SetUp() override {
        for (std::size_t i = 0; i < node_count; ++i) {
            ports_.push_back(free_port());
            std::vector<std::string> args{"-a", node(i), "--transient", "-r", (directory_.path() / "depot").string()};
            if (i > 0) args.insert(args.end(), {"--peer", node(0)});
            // Each process gets a working directory of its own, so files written under relative
            // names do not collide.
            const fs::path home = directory_.path() / ("node" + std::to_string(i));
            fs::create_directories(home);
            nodes_.push_back(start(KELD_PROGRAM, args, home));
            ASSERT_TRUE(wait_until([&] { return accepts_connections(ports_[i]); }, 60s))
                << "keld does not serve: " << nodes_[i]->standard_error();
        }
        fs::create_directories(directory_.path() / "html");
        // The page shows "loading" until its script has fetched the cluster status, so finding the
        // number in the rendered page proves that the script ran and the bridge answered. The
        // temporary stream closes at the end of the statement, before the bridge starts.
        std::ofstream(directory_.path().string() + "/html/index.html")
            << "<!DOCTYPE html><html><body><pre id=\"status\">loading</pre><script>"
               "fetch('/cluster_status').then(r => r.json()).then(d => {"
               "document.getElementById('status').textContent = 'hardware_concurrency=' + d.hardware_concurrency;"
               "});</script></body></html>";
        bridge_port_ = free_port();
        // Started directly rather than through serving_bridge, which adds a log file and waits for
        // a log line; readiness is tested by connecting instead.
        bridge_ = start(KEL_HTTPD_PROGRAM,
                        {"--node", node(0), "-r", (directory_.path() / "html").string(), "-a",
                         "127.0.0.1:" + std::to_string(bridge_port_), "-t", "4"},
                        directory_.path());
        ASSERT_TRUE(wait_until([&] { return accepts_connections(bridge_port_); }, 30s));
        ASSERT_TRUE(wait_until([&] { return ring_size() == node_count; }, 120s)) << "the ring does not close";
    }
    // A test may have killed a node and reset its pointer, so empty entries are skipped. The
    // bridge goes first, as its exit code is checked and should not depend on nodes that are
    // already stopping.
    void TearDown() override {
        if (bridge_) {
            bridge_->send_signal(SIGINT);
            EXPECT_EQ(bridge_->wait(30s).exit_code, 0);
        }
        for (auto& node : nodes_) {
            if (!node) continue;
            node->send_signal(SIGINT);
            node->wait(60s);
        }
    }
    // Hides the free function of the same name for this fixture and its tests. It adds TZ=UTC to
    // the environment, without which "start=201502061000" would mean a different instant on a
    // machine in another time zone.
    std::unique_ptr<running_program> start(const std::string& program, std::vector<std::string> args,
                                           const fs::path& directory) {
        return std::make_unique<running_program>(
            program, kel::testing::program_options{std::move(args), "", directory.string(), {{"TZ", "UTC"}}, "", ""});
    }
    std::string node(std::size_t i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }

    // Anything but a 200 reply becomes an empty object. Lookups in it give -1, "" or null, so
    // polling code can treat a refusal as not ready yet.
    structure document(const std::string& target, const std::string& callback = "") {
        const http_reply reply = http_get(bridge_port_, target);
        return reply.status_line == "HTTP/1.0 200 OK" ? json_object(reply.body, callback) : structure{};
    }
    // The nodes of /cluster_topology (empty when it does not answer).
    collection topology() {
        // Kept in a variable because `nodes` points into it; the collection is copied out before
        // it goes away.
        const structure answer = document("/cluster_topology");
        const kel::www::json::value* nodes = member_at(answer, {"nodes"});
        return nodes && nodes->index() == kel::www::json::value::array ? nodes->get<collection>() : collection{};
    }
    // Gives 0 when the view does not answer, which never equals a size waited for.
    std::size_t ring_size() { return topology().size(); }

    // Stores `count` snapshots of the node `node_id`, one a minute from
    // `first` (seconds since 1970), with the overall count `count_base + i`,
    // as the nodes' history task does.
    void store_snapshots(const std::string& node_id, std::int64_t first, std::size_t count,
                         std::uint64_t count_base) {
        kel::api_handle handle(std::chrono::seconds(5));
        ASSERT_EQ(handle.connect("127.0.0.1", ports_[0]), 0);
        for (std::size_t i = 0; i < count; ++i) {
            kel::node_status snapshot;
            // Adds 60 seconds for each step: with `first` at 10:00:00, i = 1 gives 10:01:00 and i
            // = 11 gives 10:11:00.
            snapshot.timestamp = kel::text::format_utc_time((first + 60 * std::int64_t(i)) * ticks_per_second);
            snapshot.hardware_concurrency = 1;
            snapshot.overall.count = count_base + i;
            kel::buffer<kel::scalable_allocator> encoded;
            ASSERT_FALSE(kel::serialization::marshal_node_status(snapshot, encoded));
            const std::string alias = "kel.statistics." + node_id + "." + snapshot.timestamp;
            // A node that has just joined answers "try again later" for the
            // range it is still pulling from its neighbours.
            ASSERT_EQ(kel::testing::once_arrived(
                          [&] { return handle.put(alias.c_str(), encoded.data(), encoded.size(), 0, true); }),
                      0)
                << alias;
        }
    }

    std::vector<std::uint16_t> ports_;
    std::vector<std::unique_ptr<running_program>> nodes_;
    std::uint16_t bridge_port_ = 0;
    std::unique_ptr<running_program> bridge_;
};

// The value must be an object. A missing member and one that is not text both give an empty
// string.
std::string text_of(const kel::www::json::value& v, const char* key) {
    const kel::www::json::value* found = kel::www::json::find_member(v.get<structure>(), key);
    return found && found->index() == kel::www::json::value::text ? found->get<std::string>() : "";
}

// Follows one ring through its life: it lists the nodes, sums their status, stores snapshots and
// reads them back per cluster and per node, then kills a node and waits for the views to settle.
// The order matters, because the last part destroys a node whose snapshots the earlier parts read.
TEST_F(kel_httpd_with_ring, cluster_views_sum_bucket_and_list_every_node) {
    // Every node listed once, with its identifier and a host name.
    const collection nodes = topology();
    ASSERT_EQ(nodes.size(), node_count);
    // Both lists follow the order of the topology answer, which need not be the order in which the
    // nodes were started. So endpoints[i] belongs to ids[i], but not necessarily to node(i).
    std::vector<std::string> endpoints, ids;
    for (const auto& n : nodes) {
        endpoints.push_back(text_of(n, "endpoint"));
        ids.push_back(text_of(n, "reference"));
        EXPECT_FALSE(text_of(n, "hostname").empty());
    }
    for (std::size_t i = 0; i < node_count; ++i) {
        EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), node(i)), endpoints.end()) << node(i);
    }

    // Every node reports the same machine: the sum is three times one node.
    const std::int64_t one = integer_at(document("/global_status"), {"hardware_concurrency"});
    // A missing value would be -1, and the sums below would then be compared with a meaningless
    // multiple.
    ASSERT_GT(one, 0);
    const structure sum = document("/cluster_status?daemon=" + node(1) + "&callback=cb", "cb");
    EXPECT_EQ(integer_at(sum, {"hardware_concurrency"}), 3 * one);
    EXPECT_NE(member_at(sum, {"operations", "compare_and_swap", "count"}), nullptr);
    // An identifier belongs to a single node, so the sum must not carry one.
    EXPECT_EQ(member_at(sum, {"node_id"}), nullptr);

    // 2015-02-06 10:00 UTC: node A a snapshot a minute for 12 minutes
    // (buckets 10:00, 10:05, 10:10), node B for 6 (10:00, 10:05), node C
    // 301 from 2015-02-07 00:00 on.
    const std::int64_t ten = 1'423'216'800;
    // Counts 100 to 111 for 10:00 to 10:11.
    store_snapshots(ids[0], ten, 12, 100);
    // Counts 1000 to 1005 for 10:00 to 10:05, far enough from the first node's to show in a sum
    // which snapshots were used.
    store_snapshots(ids[1], ten, 6, 1000);
    // Fourteen hours after 10:00 is midnight, so these run from 00:00 to 05:00 on the next day and
    // stay out of the period asked for below.
    store_snapshots(ids[2], ten + 14 * 3600, 301, 0);
    const std::string period = "&start=201502061000&end=201502061100&callback=cb";
    // A node that has just joined answers "try again later" for what it
    // holds until it has pulled it from its neighbours, and the bridge then
    // leaves its snapshots out: the three buckets come once the ring is
    // up to date.
    structure history;
    // Reads `history` by reference, so it sees the latest answer at each call. It indexes the
    // results unchecked and may be called only once the count is known to be large enough.
    const auto bucket_count = [&](std::size_t i) {
        const collection& points = member_at(history, {"results"})->get<collection>();
        return integer_at(points[i].get<structure>(), {"overall", "count"});
    };
    EXPECT_TRUE(wait_until(
        [&] {
            history = document("/cluster_history?daemon=" + node(0) + period, "cb");
            // The count is compared first, and the short circuit keeps bucket_count from indexing
            // a shorter or missing array.
            return integer_at(history, {"count"}) == 3 && bucket_count(0) == 1100 && bucket_count(1) == 1110 &&
                   bucket_count(2) == 110;
        },
        60s));
    ASSERT_EQ(integer_at(history, {"count"}), 3) << "no cluster history";
    const collection& points = member_at(history, {"results"})->get<collection>();
    // Each bucket adds up the first snapshot of each node in its five minutes. From 10:00 to 10:04
    // the first node has 100 to 104 and the second 1000 to 1004, so the sum is 100 + 1000.
    EXPECT_EQ(integer_at(points[0].get<structure>(), {"overall", "count"}), 100 + 1000);
    EXPECT_EQ(integer_at(points[1].get<structure>(), {"overall", "count"}), 105 + 1005);
    // The second node's snapshots end at 10:05, so only the first node's count from 10:10 is left.
    EXPECT_EQ(integer_at(points[2].get<structure>(), {"overall", "count"}), 110);
    EXPECT_EQ(text_of(points[0], "timestamp"), "2015-02-06T10:00:00Z");
    EXPECT_EQ(text_of(history, "start_date"), "2015-02-06T10:00:00Z");

    // One node's history: the period's snapshots, at most 300 of them.
    structure a;
    EXPECT_TRUE(wait_until(
        [&] {
            a = document("/history?daemon=" + endpoints[0] + period, "cb");
            return integer_at(a, {"count"}) == 12;
        },
        60s));
    EXPECT_EQ(integer_at(a, {"count"}), 12);
    const std::string day = "&start=201502070000&end=201502080000&callback=cb";
    // The 301 snapshots are one more than the limit, and the answer is thinned to every second
    // one: positions 0, 2 and so on up to 300 make 151.
    EXPECT_TRUE(wait_until(
        [&] { return integer_at(document("/history?daemon=" + endpoints[2] + day, "cb"), {"count"}) == 151; }, 60s));
    // Across a decade: everything from 2009 to 2020 is found.
    EXPECT_EQ(integer_at(document("/history?daemon=" + endpoints[0] + "&start=200912310000&end=202001010000&callback=cb",
                                  "cb"),
                         {"count"}),
              12);

    // Both views are asked for a period that ends one minute before it starts, then for a valid
    // one without a callback.
    for (const char* route : {"/history", "/cluster_history"}) {
        EXPECT_EQ(http_get(bridge_port_, std::string(route) + "?daemon=" + node(0) +
                                             "&start=201502061100&end=201502061059&callback=cb")
                      .status_line,
                  "HTTP/1.0 400 Bad Request")
            << route;
        // The callback is required.
        EXPECT_EQ(http_get(bridge_port_, std::string(route) + "?daemon=" + node(0) +
                                             "&start=201502061000&end=201502061100")
                      .status_line,
                  "HTTP/1.0 400 Bad Request")
            << route;
    }

    // One node down: no view hangs or fails the bridge; once the ring has
    // closed over the gap, the views show the two nodes left.
    nodes_[2]->send_signal(SIGKILL);
    nodes_[2]->wait(30s);
    // The empty pointer tells TearDown that this process is already gone.
    nodes_[2].reset();
    // Asked at once, before the ring has repaired itself, so either outcome is allowed. What
    // matters is that a reply arrives.
    const std::string status_line = http_get(bridge_port_, "/cluster_status").status_line;
    EXPECT_TRUE(status_line == "HTTP/1.0 200 OK" || status_line == "HTTP/1.0 503 Service Unavailable")
        << status_line;
    ASSERT_TRUE(wait_until([&] { return ring_size() == node_count - 1; }, 120s));
    // Polled, because a ring of two nodes in the topology does not yet guarantee that both have
    // been reached for their status.
    EXPECT_TRUE(wait_until(
        [&] { return integer_at(document("/cluster_status"), {"hardware_concurrency"}) == 2 * one; }, 60s));
    // Snapshots on the lost node are gone (transient nodes, no replicas).
    EXPECT_EQ(http_get(bridge_port_, "/cluster_history?daemon=" + node(0) + period).status_line, "HTTP/1.0 200 OK");
}

// The entry is stored through the second node, while the bridge asks the first, so the lookup does
// not depend on the node that took the put.
TEST_F(kel_httpd_with_ring, entries_in_base64) {
    kel::api_handle handle(std::chrono::seconds(5));
    ASSERT_EQ(handle.connect("127.0.0.1", ports_[1]), 0);
    // The length is chosen to show the line break: 54 bytes make 18 groups of three, or 72
    // characters, and one byte is left for a second line.
    const std::string content(55, '\xfe');
    // Right after the ring formed, its nodes may still answer "try again"
    // while they pull what they hold, to a put of a new entry as well.
    const auto put = [&] { return handle.put("entry_55", content.data(), content.size(), 0, false); };
    ASSERT_EQ(kel::testing::once_arrived(put), 0);
    structure entry;
    EXPECT_TRUE(wait_until(
        [&] {
            entry = document("/get?alias=entry_55");
            return text_of(entry, "alias") == "entry_55";
        },
        60s));
    const std::string base64 = text_of(entry, "content");
    std::string expected;
    // Three bytes 0xfe are the bits 111111 101111 111011 111110, that is 63, 47, 59 and 62,
    // written "/v7+". The single byte left over gives 63 and 32, written "/g" and padded with
    // "==".
    for (int group = 0; group < 18; ++group) expected += "/v7+";
    EXPECT_EQ(base64, expected + "\n/g==");
    // A node that has just joined answers "try again" for what it may not
    // have received yet, until its range has arrived.
    EXPECT_TRUE(wait_until(
        [&] { return http_get(bridge_port_, "/get?alias=no_such_entry").status_line == "HTTP/1.0 404 Not Found"; },
        30s));
}

// The bridge's node's successor stopped as by SIGSTOP: from the first moment
// on, the third node is served, not refused as off the ring.
TEST_F(kel_httpd_with_ring, live_node_is_served_while_another_is_frozen) {
    std::string successor, predecessor;
    // Waits until the bridge's node has two different neighbours, neither of them itself. While
    // the ring is still forming, a node can name itself or the same node on both sides, and there
    // would be no third node to ask for.
    ASSERT_TRUE(wait_until(
        [&] {
            const structure arc = document("/topology");
            const kel::www::json::value* next = member_at(arc, {"successor", "endpoint"});
            const kel::www::json::value* previous = member_at(arc, {"predecessor", "endpoint"});
            if (!next || !previous || next->index() != kel::www::json::value::text ||
                previous->index() != kel::www::json::value::text) {
                return false;
            }
            successor = next->get<std::string>();
            predecessor = previous->get<std::string>();
            return successor != node(0) && predecessor != node(0) && successor != predecessor;
        },
        60s))
        << "the bridge's node has no two neighbours";
    // The expression takes 2 for anything that is not node 1; the assertion below confirms that
    // this is right before a process is stopped.
    const std::size_t frozen = successor == node(1) ? 1 : 2;
    ASSERT_EQ(successor, node(frozen));
    // A stopped process keeps its sockets, so connections to it can still be established while no
    // answer comes. That is harder to notice than a dead node, which refuses at once.
    nodes_[frozen]->send_signal(SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    const http_reply live = http_get(bridge_port_, "/global_status?daemon=" + predecessor + "&callback=cb");
    const auto took = std::chrono::steady_clock::now() - started;
    // Resumed before the results are judged: a process left stopped would not act on the SIGINT
    // that TearDown sends it.
    nodes_[frozen]->send_signal(SIGCONT);
    EXPECT_EQ(live.status_line, "HTTP/1.0 200 OK");
    // An answer that first waited for the frozen node to time out would show up here as a delay.
    EXPECT_LT(took, 5s);
}

// Runs the browser twice on the same page, first for the rendered document, whose text is checked,
// then for a picture that a person can look at.
TEST_F(kel_httpd_with_ring, page_shows_the_cluster_status_in_headless_chromium) {
    const char* chromium = nullptr;
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(candidate)) chromium = candidate;
    }
    if (!chromium) GTEST_SKIP() << "chromium is not installed; install it with " << KEL_HTTPD_CHROMIUM_SCRIPT;
    const std::int64_t one = integer_at(document("/global_status"), {"hardware_concurrency"});
    const std::string page = "http://127.0.0.1:" + std::to_string(bridge_port_) + "/view";
    const fs::path screenshot = directory_.path() / "cluster_status.png";
    // The virtual time budget, in milliseconds, lets the page's script and its fetch finish before
    // the output is taken. Without it the page might still read "loading".
    const std::vector<std::string> common{"--headless", "--no-sandbox", "--disable-gpu",
                                          "--disable-background-networking", "--no-first-run",
                                          "--virtual-time-budget=10000"};
    std::vector<std::string> dump = common;
    dump.insert(dump.end(), {"--user-data-dir=" + (directory_.path() / "chromium-dom").string(), "--dump-dom", page});
    const program_result dom = kel::testing::run_program(chromium, {dump, "", directory_.path().string(), {}, "", ""}, 120s);
    ASSERT_EQ(dom.exit_code, 0) << dom.standard_error;
    // The page shows the cluster's sum, and each of the three nodes reports the same machine,
    // hence three times the single value.
    EXPECT_NE(dom.standard_output.find("hardware_concurrency=" + std::to_string(3 * one)), std::string::npos)
        << dom.standard_output;

    std::vector<std::string> shot = common;
    // Uses a second profile directory, so nothing kept by the first run can affect this one.
    shot.insert(shot.end(), {"--user-data-dir=" + (directory_.path() / "chromium-shot").string(),
                             "--screenshot=" + screenshot.string(), "--window-size=800,600", page});
    const program_result taken = kel::testing::run_program(chromium, {shot, "", directory_.path().string(), {}, "", ""}, 120s);
    EXPECT_EQ(taken.exit_code, 0) << taken.standard_error;
    ASSERT_TRUE(fs::exists(screenshot));
    EXPECT_GT(fs::file_size(screenshot), 0u);
    // Kept beside the test's working directory, outside the removed one.
    const fs::path kept = fs::current_path() / "kel_httpd_cluster_status.png";
    // An earlier run may have left a picture of this name, and the copy would fail without the
    // overwrite option.
    fs::copy_file(screenshot, kept, fs::copy_options::overwrite_existing);
    std::cout << "screenshot of the cluster status page: " << kept.string() << "\n";
}

}  // namespace ring

}  // namespace
