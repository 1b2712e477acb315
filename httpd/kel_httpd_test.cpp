// Runs kel_httpd as an operator would: its command line, its start and stop,
// and its pages against a running keld (in headless Chromium as well).

#include "config/json/parser.hpp"
#include "config/json/value.hpp"
#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>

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
    return std::make_unique<running_program>(
        program, kel::testing::program_options{std::move(arguments), "", directory.string(), {}});
}

std::uint16_t free_port() {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

struct http_reply {
    std::string status_line;
    std::string headers;
    std::string body;  // gunzipped when sent with gzip
};

std::string gunzip(const std::string& compressed) {
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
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
    boost::asio::write(socket, boost::asio::buffer("GET " + target + " HTTP/1.0\r\n\r\n"));
    std::string received;
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(received),
                            [](const boost::system::error_code&, std::size_t) {});
    io.run_for(60s);
    http_reply reply;
    const auto line_end = received.find("\r\n");
    const auto head_end = received.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) return reply;
    reply.status_line = received.substr(0, line_end);
    reply.headers = received.substr(line_end + 2, head_end - line_end);
    reply.body = received.substr(head_end + 4);
    if (reply.headers.find("Content-Encoding: gzip\r\n") != std::string::npos) reply.body = gunzip(reply.body);
    return reply;
}

bool parses_as_json(const std::string& text) {
    kel::www::json::value document;
    return !kel::www::json::parse(text, document);
}

class kel_httpd : public ::testing::Test {
protected:
    // Starts a bridge that logs to its console (kept by the runner, written
    // when the bridge ends) and to a log file of its own, read while it runs.
    std::unique_ptr<running_program> start_bridge(std::vector<std::string> args) {
        fs::remove(directory_.path() / "bridge.log");
        args.insert(args.end(), {"-o", "-l", "bridge.log", "--log-flush-interval", "1"});
        return start(KEL_HTTPD_PROGRAM, std::move(args), directory_.path());
    }
    std::string bridge_log() const {
        std::ifstream in((directory_.path() / "bridge.log").string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Starts a bridge on a free port and waits until it serves and takes
    // stop requests (it logs the listening line after that).
    std::unique_ptr<running_program> serving_bridge(std::uint16_t port, std::vector<std::string> args = {}) {
        args.insert(args.end(), {"-a", "127.0.0.1:" + std::to_string(port)});
        auto bridge = start_bridge(args);
        EXPECT_TRUE(wait_until([&] { return bridge_log().find("kel http bridge listening on") != std::string::npos; },
                               30s))
            << bridge->standard_error();
        return bridge;
    }

    kel::testing::scoped_test_directory directory_;
};

TEST_F(kel_httpd, command_line_outcomes) {
    struct command_case {
        std::vector<std::string> args;
        int exit_code;
        const char* in_out;
        const char* in_err;
    };
    std::ofstream(directory_.path().string() + "/empty.json").close();
    const std::vector<command_case> cases = {
        {{"--help"}, 0, "Allowed options", ""},
        {{"-v"}, 0, "keldaran http daemon version", ""},
        {{"--gen-config", "-t", "8"}, 0, "\"threads\": 1", ""},
        {{"-t", "0"}, 1, "Allowed options", "Error: invalid threads count"},
        {{"--no-such-option"}, 1, "Allowed options", "Error: "},
        {{"-c", "empty.json"}, 1, "", "Could not load the configuration file empty.json: "},
        {{"-c", "missing.json"}, 1, "", "Error: invalid configuration file"},
        // A dump path through a regular file can never be created.
        {{"--log-dump", "empty.json/dump.txt", "-a", "127.0.0.1:0"}, EINVAL, "", "cannot initialize error handling: "},
    };
    for (const command_case& c : cases) {
        const program_result bridge =
            kel::testing::run_program(KEL_HTTPD_PROGRAM, {c.args, "", directory_.path().string(), {}}, 30s);
        EXPECT_EQ(bridge.exit_code, c.exit_code) << c.args[0];
        EXPECT_NE(bridge.standard_output.find(c.in_out), std::string::npos)
            << c.args[0] << ": " << bridge.standard_output;
        EXPECT_NE(bridge.standard_error.find(c.in_err), std::string::npos)
            << c.args[0] << ": " << bridge.standard_error;
    }
}

TEST_F(kel_httpd, busy_port_fails_in_bind_with_exit_1) {
    boost::asio::io_context io;
    tcp::acceptor busy(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto bridge = start_bridge({"-a", "127.0.0.1:" + std::to_string(busy.local_endpoint().port())});
    const program_result result = bridge->wait(30s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("bind"), std::string::npos) << result.standard_output;
    EXPECT_EQ(result.standard_output.find("running keldaran http bridge"), std::string::npos);
}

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

TEST_F(kel_httpd_with_node, node_documents_as_json_and_jsonp) {
    for (const char* route : {"/global_status", "/config", "/topology"}) {
        const http_reply plain = http_get(bridge_port_, route);
        EXPECT_EQ(plain.status_line, "HTTP/1.0 200 OK") << route;
        EXPECT_NE(plain.headers.find("Content-Type: application/json\r\n"), std::string::npos) << route;
        EXPECT_TRUE(parses_as_json(plain.body)) << route << ": " << plain.body;

        const http_reply wrapped =
            http_get(bridge_port_, std::string(route) + "?daemon=" + node() + "&callback=cb");
        EXPECT_NE(wrapped.headers.find("Content-Type: text/javascript\r\n"), std::string::npos) << route;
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

TEST_F(kel_httpd_with_node, pages_render_in_headless_chromium) {
    const char* chromium = nullptr;
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(candidate)) chromium = candidate;
    }
    if (!chromium) {
        GTEST_SKIP() << "chromium is not installed; install it with " << KEL_HTTPD_CHROMIUM_SCRIPT;
    }
    for (const char* route : {"/global_status", "/config", "/topology"}) {
        const fs::path profile = directory_.path() / ("chromium-" + std::string(route + 1));
        const program_result browser = kel::testing::run_program(
            chromium,
            {{"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
              "--user-data-dir=" + profile.string(), "--dump-dom",
              "http://127.0.0.1:" + std::to_string(bridge_port_) + route},
             "",
             directory_.path().string(),
             {}},
            120s);
        ASSERT_EQ(browser.exit_code, 0) << route << ": " << browser.standard_error;
        // A JSON document is shown as text in one <pre> element.
        const std::string& dom = browser.standard_output;
        const auto open = dom.find("<pre");
        const auto text_start = dom.find('>', open);
        const auto close = dom.find("</pre>", text_start);
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << route << ": " << dom;
        std::string text = dom.substr(text_start + 1, close - text_start - 1);
        for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
                 {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
            for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
                text.replace(at, entity.size(), character);
            }
        }
        EXPECT_TRUE(parses_as_json(text)) << route << ": " << text;
    }
}

}  // namespace
