// Round trips through the node network server against a bare Asio echo
// server, both on 127.0.0.1 with as many event-loop threads.
//
// For 1, 8 and 50 client threads, each with its own connection, every thread
// sends ping frames with the synchronous client and waits for each answer.
// The node server answers with its arc through a trivial processor; the echo
// server sends the same frame back. Prints round trips per second, p50 and
// p99 latency of both and the ratio of the server's rate to the baseline's,
// with the machine's load average before and after, which says whether the
// figures are worth comparing.
// A Release build: build/release/bench/transport_bench.
#include "config/configuration.hpp"
#include "core/multiplexer.hpp"
#include "network/client/client.hpp"
#include "network/server/nexus.hpp"
#include "network/server/testing/ping_processor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kel;
using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// Each figure is the median of five runs by rate, the two servers taking
// turns, so that a neighbour's burst on a shared machine weighs on neither
// alone, and a lucky run does not make the figure either.
constexpr auto run_time = std::chrono::milliseconds(1500);
constexpr int rounds = 5;

// The baseline: every byte read on a connection is written back.
class echo_server {
public:
    explicit echo_server(std::size_t threads) : acceptor_loop_("echo acceptor") {
        for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<multiplexer>("echo"));
        acceptor_.emplace(acceptor_loop_.io_context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor_->set_option(tcp::no_delay(true));
        for (auto& l : loops_) l->run();
        acceptor_loop_.run();
        accept();
    }

    ~echo_server() {
        acceptor_loop_.stop();
        for (auto& l : loops_) l->stop();
    }

    tcp::endpoint endpoint() const { return acceptor_->local_endpoint(); }

private:
    struct connection : std::enable_shared_from_this<connection> {
        explicit connection(boost::asio::io_context& loop) : socket(loop) {}
        void read() {
            socket.async_read_some(boost::asio::buffer(data), [self = shared_from_this()](auto ec, std::size_t n) {
                if (ec) return;
                boost::asio::async_write(self->socket, boost::asio::buffer(self->data, n),
                                         [self](auto e, std::size_t) {
                                             if (!e) self->read();
                                         });
            });
        }
        tcp::socket socket;
        char data[4096];
    };

    void accept() {
        auto c = std::make_shared<connection>(loops_[next_++ % loops_.size()]->io_context());
        acceptor_->async_accept(c->socket, [this, c](auto ec) {
            if (ec) return;
            c->socket.set_option(tcp::no_delay(true));
            boost::asio::post(c->socket.get_executor(), [c] { c->read(); });
            accept();
        });
    }

    multiplexer acceptor_loop_;
    std::vector<std::unique_ptr<multiplexer>> loops_;
    std::optional<tcp::acceptor> acceptor_;
    std::size_t next_ = 0;
};

struct figures {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// Each thread pings through its own client until the run time is over.
figures measure(const tcp::endpoint& server, int threads) {
    boost::asio::io_context unused;
    std::vector<std::vector<float>> latencies(threads);
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    const auto end = clock_type::now() + run_time;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            network::client c(unused, server, std::chrono::seconds(5));
            auto& mine = latencies[t];
            mine.reserve(1 << 20);
            const chord::chord_message ping = chord::chord_request_ping{};
            for (auto now = clock_type::now(); now < end;) {
                bool sent = false;
                const auto result = c.exchange(ping, sent);
                const auto after = clock_type::now();
                if (result.error) {
                    std::fprintf(stderr, "round trip failed: %s\n", result.error.message().c_str());
                    failed = true;
                    return;
                }
                mine.push_back(std::chrono::duration<float, std::micro>(after - now).count());
                now = after;
            }
        });
    }
    for (auto& w : workers) w.join();
    std::vector<float> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (failed || all.empty()) return {};
    std::sort(all.begin(), all.end());
    return {all.size() / std::chrono::duration<double>(run_time).count(), all[all.size() / 2],
            all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

// The run of median rate, with its latencies.
figures median(std::vector<figures> runs) {
    const auto middle = runs.begin() + runs.size() / 2;
    std::nth_element(runs.begin(), middle, runs.end(),
                     [](const figures& a, const figures& b) { return a.per_second < b.per_second; });
    return *middle;
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute averages.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
    kel::config::local configuration;
    configuration.network.listen_on = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
    configuration.network.server_sessions = 128;
    kel::testing::ping_processor processor;
    network::nexus server(configuration, processor);
    if (auto ec = server.run()) {
        std::fprintf(stderr, "cannot start the server: %s\n", ec.message().c_str());
        return 1;
    }
    const auto partitions = server.partitions().partition_count();
    echo_server baseline(partitions);
    std::printf("partitions (event-loop threads of each server): %zu\n", partitions);
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("each figure: the median of %d runs of %lld ms\n", rounds,
                static_cast<long long>(run_time.count()));
    std::printf("%8s  %12s %9s %9s  %12s %9s %9s  %6s\n", "clients", "server rt/s", "p50 us", "p99 us",
                "echo rt/s", "p50 us", "p99 us", "ratio");
    for (int clients : {1, 8, 50}) {
        std::vector<figures> node_runs, echo_runs;
        for (int round = 0; round < rounds; ++round) {
            node_runs.push_back(measure(server.listening_endpoint(), clients));
            echo_runs.push_back(measure(baseline.endpoint(), clients));
        }
        const figures node = median(node_runs);
        const figures echo = median(echo_runs);
        std::printf("%8d  %12.0f %9.1f %9.1f  %12.0f %9.1f %9.1f  %6.2f\n", clients, node.per_second, node.p50_us,
                    node.p99_us, echo.per_second, echo.p50_us, echo.p99_us,
                    echo.per_second > 0 ? node.per_second / echo.per_second : 0.0);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    server.stop();
    return 0;
}
