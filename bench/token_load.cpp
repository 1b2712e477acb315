// token_load: short-lived entries as a web service's login tokens are: each
// put once under an alias of its own, with an expiry, and never read or
// written again. Clients put them at a fixed pace, spread over the nodes
// given, for a duration, and print each minute how many were put and how
// many failed.
//
//   token_load --node 127.0.0.1:2836 --node 127.0.0.1:2837 --rate 1000 --duration 1800 --expiry 60
#include "api/kel_api.h"
#include "bench/command_line.hpp"

#include <boost/program_options.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace po = boost::program_options;
using clock_type = std::chrono::steady_clock;

namespace {

struct settings {
    std::vector<std::string> nodes;  // HOST:PORT
    unsigned clients = 8;
    double rate = 1000;      // puts a second, all clients together
    double duration = 1800;  // seconds
    std::time_t expiry = 60;  // seconds after the put; 0 never expires
    std::size_t value_size = 64;
    std::string prefix = "token:" + std::to_string(getpid());
};

struct tally {
    std::atomic<std::uint64_t> put{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<int> last_failure{0};
};

// False, after saying why, for options it cannot run with.
bool parse(int argc, char** argv, settings& s) try {
    po::options_description options("token_load options");
    options.add_options()
        ("help,h", "Print this help.")
        ("node", po::value(&s.nodes), "HOST:PORT of a node, repeated for each node: clients are spread over them.")
        ("clients,c", po::value(&s.clients)->default_value(s.clients), "Client threads, one handle each.")
        ("rate", po::value(&s.rate)->default_value(s.rate), "Puts a second, all clients together.")
        ("duration,d", po::value(&s.duration)->default_value(s.duration), "Seconds to run.")
        ("expiry", po::value(&s.expiry)->default_value(s.expiry), "Seconds each entry lives (0: it never expires).")
        ("value-size", po::value(&s.value_size)->default_value(s.value_size), "Bytes per value.")
        ("prefix", po::value(&s.prefix)->default_value(s.prefix), "Prefix of the aliases.");
    kel::bench::read_command_line(argc, argv, options);
    if (s.nodes.empty() || s.clients == 0 || s.rate <= 0 || s.value_size == 0) {
        std::cerr << "token_load: give --node, and positive clients, rate and value size" << std::endl;
        return false;
    }
    return true;
} catch (const std::exception& e) {
    std::cerr << "token_load: " << e.what() << std::endl;
    return false;
}

// Connects to `node` (HOST:PORT); null when it cannot.
kel_handle_t connect_to(const std::string& node) {
    const auto colon = node.rfind(':');
    if (colon == std::string::npos) return nullptr;
    const kel_handle_t handle = kel_open_tcp();
    if (handle == nullptr) return nullptr;
    const int port = std::atoi(node.c_str() + colon + 1);
    if (kel_set_option(handle, kel_o_operation_timeout, 5000) != 0 ||
        kel_connect(handle, node.substr(0, colon).c_str(), static_cast<unsigned short>(port)) != 0) {
        kel_close(handle);
        return nullptr;
    }
    return handle;
}

// Client `index` puts every clients-th token at its share of the rate until
// `end`; a put slower than the pace delays the next, never bunches them.
void put_tokens(const settings& s, unsigned index, clock_type::time_point end, tally& counts) {
    const kel_handle_t handle = connect_to(s.nodes[index % s.nodes.size()]);
    if (handle == nullptr) {
        counts.last_failure = -1;
        return;
    }
    const std::string value(s.value_size, 't');
    const auto interval = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s.clients / s.rate));
    auto slot = clock_type::now();
    for (std::uint64_t n = index; clock_type::now() < end; n += s.clients) {
        slot = std::max(slot + interval, clock_type::now());
        std::this_thread::sleep_until(slot);
        const std::string alias = s.prefix + ":" + std::to_string(n);
        const std::time_t expiry = s.expiry != 0 ? std::time(nullptr) + s.expiry : 0;
        const kel_error_t status = kel_put(handle, alias.c_str(), value.data(), value.size(), expiry);
        if (status == 0) {
            ++counts.put;
        } else {
            ++counts.failed;
            counts.last_failure = status;
        }
    }
    kel_close(handle);
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    if (!parse(argc, argv, s)) return 2;
    tally counts;
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s.duration));
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < s.clients; ++i) clients.emplace_back([&, i] { put_tokens(s, i, end, counts); });
    for (int minute = 1; clock_type::now() < end; ++minute) {
        std::this_thread::sleep_until(std::min(end, start + std::chrono::minutes(minute)));
        std::printf("%.0f s: %llu put, %llu failed, last failure %d\n",
                    std::chrono::duration<double>(clock_type::now() - start).count(),
                    static_cast<unsigned long long>(counts.put.load()),
                    static_cast<unsigned long long>(counts.failed.load()), counts.last_failure.load());
        std::fflush(stdout);
    }
    for (auto& client : clients) client.join();
    return counts.failed == 0 && counts.last_failure == 0 ? 0 : 1;
}
