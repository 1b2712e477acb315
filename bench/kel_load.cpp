// kel_load: a load driver over kel_api. Client threads, each with its own
// handle, run a mix of gets, puts and updates (or batches of them) against
// a running keld for a duration or an operation count, then print the
// operations per second and the latency percentiles. Given several nodes of
// one ring, it waits until they form that ring and until every node answers
// reads of its range, then spreads its clients over them.
//
//   kel_load --port 2836 --clients 50 --duration 10 --value-size 100 --mix 90/0/10
//   kel_load --node 127.0.0.1:2836 --node 127.0.0.1:2837 --node 127.0.0.1:2838
#include "api/kel_api.h"
#include "bench/command_line.hpp"
#include "config/json/parser.hpp"
#include "core/alias.hpp"
#include "core/id.hpp"
#include "core/interval.hpp"

#include <boost/program_options.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace po = boost::program_options;
namespace www = kel::www;
using clock_type = std::chrono::steady_clock;

namespace {

// Times a timed-out write of the fill is made again before the fill fails.
constexpr int fill_retries = 3;

struct node_address {
    std::string host;
    unsigned short port = 0;
};

struct settings {
    std::string host = "127.0.0.1";
    unsigned short port = 2836;
    std::vector<node_address> nodes;  // from --node, else host and port
    unsigned clients = 50;
    double duration = 10;       // seconds, when operations is 0
    std::uint64_t operations = 0;  // per run, shared by the clients
    std::size_t value_size = 100;
    unsigned get_share = 90, put_share = 0, update_share = 10;
    std::uint64_t keys = 100000;
    std::size_t batch = 1;
};

enum class op { get, put, update };

struct client_result {
    std::uint64_t operations = 0;
    std::uint64_t failures = 0;
    kel_error_t first_failure = 0;
    std::vector<std::uint32_t> latencies_us;  // one per request (a batch is one)
};

std::string alias_of(std::uint64_t key) { return "load:" + std::to_string(key); }

class load_client {
public:
    load_client(const settings& s, unsigned index)
        : settings_(s), random_(index * 7919u + 1), value_(s.value_size, static_cast<char>('a' + index % 26)) {}

    // The handle; 0 or the status of kel_connect.
    kel_error_t connect(const node_address& node) {
        handle_ = kel_open_tcp();
        if (handle_ == nullptr) return 3;
        // A node that keeps a request this long has failed it, as far as a
        // load measurement goes; the library's default would stall the run.
        if (const kel_error_t status = kel_set_option(handle_, kel_o_operation_timeout, 5000)) return status;
        return kel_connect(handle_, node.host.c_str(), node.port);
    }

    ~load_client() { kel_close(handle_); }

    // The status of a get of `alias`.
    kel_error_t get(const std::string& alias) {
        std::size_t size = read_buffer_.size();
        return kel_get(handle_, alias.c_str(), read_buffer_.data(), &size);
    }

    // Writes keys [first, last) so that gets find them; stops at the first
    // failure, which ends the whole run.
    void fill(std::uint64_t first, std::uint64_t last, client_result& result) {
        for (std::uint64_t key = first; key < last && result.failures == 0; ++key) {
            const std::string alias = alias_of(key);
            // On a loaded machine a write may time out; the same update is
            // simply made again.
            kel_error_t status = kel_update(handle_, alias.c_str(), value_.data(), value_.size(), 0);
            for (int retry = 0; status == kel_e_timeout && retry < fill_retries; ++retry) {
                status = kel_update(handle_, alias.c_str(), value_.data(), value_.size(), 0);
            }
            note(status, result);
        }
    }

    void run(const std::atomic<bool>& stop, std::atomic<std::int64_t>& budget, client_result& result) {
        result.latencies_us.reserve(1 << 16);
        while (!stop.load(std::memory_order_relaxed)) {
            const auto n = static_cast<std::int64_t>(settings_.batch);
            if (settings_.operations != 0 && budget.fetch_sub(n) <= 0) break;
            const auto start = clock_type::now();
            if (settings_.batch > 1) {
                run_batch(result);
            } else {
                run_one(result);
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start);
            result.latencies_us.push_back(static_cast<std::uint32_t>(elapsed.count()));
            result.operations += settings_.batch;
        }
    }

private:
    op pick() {
        const unsigned total = settings_.get_share + settings_.put_share + settings_.update_share;
        const unsigned r = std::uniform_int_distribution<unsigned>(0, total - 1)(random_);
        if (r < settings_.get_share) return op::get;
        return r < settings_.get_share + settings_.put_share ? op::put : op::update;
    }

    std::uint64_t pick_key() { return std::uniform_int_distribution<std::uint64_t>(0, settings_.keys - 1)(random_); }

    static void note(kel_error_t status, client_result& result) {
        if (status == 0) return;
        if (result.failures++ == 0) result.first_failure = status;
    }

    void run_one(client_result& result) {
        const std::string alias = alias_of(pick_key());
        switch (pick()) {
            case op::get:
                note(get(alias), result);
                break;
            case op::put:
                note(kel_put(handle_, alias.c_str(), value_.data(), value_.size(), 0), result);
                break;
            case op::update:
                note(kel_update(handle_, alias.c_str(), value_.data(), value_.size(), 0), result);
                break;
        }
    }

    void run_batch(client_result& result) {
        std::vector<kel_operation_t> operations(settings_.batch);
        std::vector<std::string> aliases(settings_.batch);
        kel_init_operations(operations.data(), operations.size());
        for (std::size_t i = 0; i < operations.size(); ++i) {
            aliases[i] = alias_of(pick_key());
            operations[i].alias = aliases[i].c_str();
            const op kind = pick();
            operations[i].type = kind == op::get ? kel_op_get : kind == op::put ? kel_op_put : kel_op_update;
            if (kind != op::get) {
                operations[i].content = value_.data();
                operations[i].content_size = value_.size();
            }
        }
        kel_run_batch(handle_, operations.data(), operations.size());
        for (const auto& operation : operations) note(operation.error, result);
        kel_free_operations(handle_, operations.data(), operations.size());
    }

    const settings& settings_;
    std::minstd_rand random_;
    std::string value_;
    std::vector<char> read_buffer_ = std::vector<char>(1 << 20);
    kel_handle_t handle_ = nullptr;
};

// The results of all clients, latencies sorted.
client_result combined(const std::vector<client_result>& results) {
    client_result total;
    for (const auto& r : results) {
        total.operations += r.operations;
        if (total.failures == 0) total.first_failure = r.first_failure;
        total.failures += r.failures;
        total.latencies_us.insert(total.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
    }
    std::sort(total.latencies_us.begin(), total.latencies_us.end());
    return total;
}

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

bool parse_node(const std::string& text, node_address& node) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    unsigned port = 0;
    char rest = 0;
    if (std::sscanf(text.c_str() + colon + 1, "%u%c", &port, &rest) != 1 || port == 0 || port > 65535) return false;
    node.host = text.substr(0, colon);
    node.port = static_cast<unsigned short>(port);
    return true;
}

bool parse(int argc, char** argv, settings& s) {
    std::string mix = "90/0/10";
    std::vector<std::string> nodes;
    po::options_description options("kel_load options");
    options.add_options()
        ("help,h", "Print this help.")
        ("host", po::value(&s.host)->default_value(s.host), "Node host.")
        ("port", po::value(&s.port)->default_value(s.port), "Node port.")
        ("node", po::value(&nodes), "HOST:PORT of a node of the ring, repeated for each node: clients are spread "
                                    "over them (in place of --host and --port).")
        ("clients,c", po::value(&s.clients)->default_value(s.clients), "Client threads, one handle each.")
        ("duration,d", po::value(&s.duration)->default_value(s.duration), "Seconds to run (without --operations).")
        ("operations,n", po::value(&s.operations)->default_value(s.operations), "Operations to run in all, in whole batches.")
        ("value-size", po::value(&s.value_size)->default_value(s.value_size), "Bytes per value.")
        ("mix", po::value(&mix)->default_value(mix), "Shares of get/put/update, for example 90/0/10.")
        ("keys", po::value(&s.keys)->default_value(s.keys), "Distinct keys.")
        ("batch", po::value(&s.batch)->default_value(s.batch), "Operations per request (1: no batches).");
    kel::bench::read_command_line(argc, argv, options);
    if (std::sscanf(mix.c_str(), "%u/%u/%u", &s.get_share, &s.put_share, &s.update_share) != 3 ||
        s.get_share + s.put_share + s.update_share == 0) {
        std::cerr << "kel_load: --mix takes three shares: get/put/update" << std::endl;
        return false;
    }
    for (const std::string& text : nodes) {
        node_address node;
        if (!parse_node(text, node)) {
            std::cerr << "kel_load: --node takes HOST:PORT, not " << text << std::endl;
            return false;
        }
        s.nodes.push_back(node);
    }
    if (s.nodes.empty()) s.nodes.push_back({s.host, s.port});
    if (s.clients == 0 || s.keys == 0 || s.batch == 0 || s.value_size == 0) {
        std::cerr << "kel_load: clients, keys, batch and value size must be positive" << std::endl;
        return false;
    }
    return true;
}

std::string endpoint_text(const node_address& node) { return node.host + ":" + std::to_string(node.port); }

// The text of `field` ("endpoint", "reference") of `member` ("predecessor",
// "center", "successor") of a node's topology document; empty when the
// document has none.
std::string topology_field(const www::json::value& document, const char* member, const char* field) {
    if (document.index() != www::json::value::object) return {};
    const auto* reference = www::json::find_member(document.get<www::json::structure>(), member);
    if (reference == nullptr || reference->index() != www::json::value::object) return {};
    const auto* text = www::json::find_member(reference->get<www::json::structure>(), field);
    if (text == nullptr || text->index() != www::json::value::text) return {};
    return text->get<std::string>();
}

// A node's place on the ring as its topology document gives it: it owns the
// identifiers in ]predecessor, self].
struct ring_place {
    std::string successor;  // endpoint
    kel::id predecessor;
    kel::id self;
};

// The places of `nodes`, by endpoint; false when a node does not answer or
// its document cannot be read.
bool read_places(kel_handle_t handle, const std::vector<node_address>& nodes,
                 std::map<std::string, ring_place>& places) {
    places.clear();
    for (const node_address& node : nodes) {
        kel_remote_node_t remote{node.host.c_str(), node.port, -1};
        const char* text = nullptr;
        std::size_t size = 0;
        if (kel_node_topology(handle, &remote, &text, &size) != 0) return false;
        www::json::value document;
        const bool parsed = !www::json::parse(std::string_view(text, size - 1), document);
        kel_free_buffer(handle, text);
        if (!parsed) return false;
        ring_place place;
        place.successor = topology_field(document, "successor", "endpoint");
        if (kel::id::parse(topology_field(document, "predecessor", "reference"), place.predecessor) ||
            kel::id::parse(topology_field(document, "center", "reference"), place.self)) {
            return false;
        }
        places[topology_field(document, "center", "endpoint")] = place;
    }
    return true;
}

// Whether `places` form exactly one ring: following the successors from the
// first node visits every node once and comes back.
bool one_ring(const std::map<std::string, ring_place>& places, const std::vector<node_address>& nodes) {
    std::string at = endpoint_text(nodes.front());
    for (std::size_t step = 0; step < nodes.size(); ++step) {
        const auto here = places.find(at);
        if (here == places.end()) return false;
        at = here->second.successor;
        // Each successor names the node as its predecessor: the ranges probed
        // next are the ones the nodes own.
        const auto next = places.find(at);
        if (next == places.end() || next->second.predecessor != here->second.self) return false;
        if (at == endpoint_text(nodes.front())) return step + 1 == nodes.size();
    }
    return false;
}

// An alias in the range a node owns, one that the clients never write; empty
// when the range is too narrow to find one soon.
std::string alias_in_range(const ring_place& place) {
    const kel::chord::interval range{place.predecessor, place.self};
    for (std::uint64_t n = 0; n < (1u << 20); ++n) {
        const std::string alias = "probe:" + std::to_string(n);
        std::uint32_t size = 0;
        kel::id id;
        if (kel::alias_to_id(alias.c_str(), size, id) == 0 && range.contains(id)) return alias;
    }
    return {};
}

// Whether a read of each alias, through each reader, answers "not found", as
// a settled ring does for an alias nobody wrote: a node that has joined
// answers "try again later" (18) for its range, reads and puts alike, until
// the entries of that range have arrived, seconds after the ring formed.
bool ranges_answer(const std::vector<std::unique_ptr<load_client>>& readers, const std::vector<std::string>& aliases) {
    for (const auto& reader : readers) {
        for (const std::string& alias : aliases) {
            if (reader->get(alias) != kel_e_not_found) return false;
        }
    }
    return true;
}

// Waits, at most until `deadline`, until every node answers reads of its
// range through every node.
bool wait_for_ranges(const settings& s, const std::map<std::string, ring_place>& places,
                     clock_type::time_point deadline) {
    std::vector<std::string> aliases;
    for (const auto& [endpoint, place] : places) {
        const std::string alias = alias_in_range(place);
        if (!alias.empty()) aliases.push_back(alias);
    }
    std::vector<std::unique_ptr<load_client>> readers;
    for (const node_address& node : s.nodes) {
        readers.push_back(std::make_unique<load_client>(s, 0));
        if (readers.back()->connect(node) != 0) return false;
    }
    bool answered = ranges_answer(readers, aliases);
    while (!answered && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answered = ranges_answer(readers, aliases);
    }
    return answered;
}

// Waits, at most `limit`, until the nodes form one ring and every node
// answers its range; prints how long the ranges took after the ring formed.
bool wait_for_ring(const settings& s, std::chrono::seconds limit) {
    const std::vector<node_address>& nodes = s.nodes;
    if (nodes.size() < 2) return true;
    const kel_handle_t handle = kel_open_tcp();
    if (handle == nullptr) return false;
    const auto deadline = clock_type::now() + limit;
    std::map<std::string, ring_place> places;
    bool formed = read_places(handle, nodes, places) && one_ring(places, nodes);
    while (!formed && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        formed = read_places(handle, nodes, places) && one_ring(places, nodes);
    }
    kel_close(handle);
    if (!formed) {
        std::cerr << "kel_load: the nodes do not form one ring" << std::endl;
        return false;
    }
    const auto formed_at = clock_type::now();
    if (!wait_for_ranges(s, places, deadline)) {
        std::cerr << "kel_load: the nodes form one ring, but not every node answers reads of its range" << std::endl;
        return false;
    }
    std::printf("ranges answered %.1f s after the ring formed\n",
                std::chrono::duration<double>(clock_type::now() - formed_at).count());
    return true;
}

std::string status_text(kel_error_t status) {
    char text[128];
    return kel_error(status, text, sizeof text);
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    try {
        if (!parse(argc, argv, s)) return 2;
    } catch (const std::exception& e) {
        std::cerr << "kel_load: " << e.what() << std::endl;
        return 2;
    }

    if (!wait_for_ring(s, std::chrono::seconds(120))) return 1;
    std::vector<std::unique_ptr<load_client>> clients;
    for (unsigned i = 0; i < s.clients; ++i) {
        const node_address& node = s.nodes[i % s.nodes.size()];
        clients.push_back(std::make_unique<load_client>(s, i));
        if (const kel_error_t status = clients.back()->connect(node)) {
            std::cerr << "kel_load: cannot connect to " << endpoint_text(node) << ": " << status_text(status)
                      << std::endl;
            return 1;
        }
    }

    std::vector<client_result> results(s.clients);
    std::vector<std::thread> threads;
    const std::uint64_t share = (s.keys + s.clients - 1) / s.clients;
    for (unsigned i = 0; i < s.clients; ++i) {
        threads.emplace_back([&, i] {
            clients[i]->fill(std::min(s.keys, i * share), std::min(s.keys, (i + 1) * share), results[i]);
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    // A key the fill missed would turn every later get of it into a failure.
    const client_result filled = combined(results);
    if (filled.failures != 0) {
        std::cerr << "kel_load: " << filled.failures << " keys could not be written first: "
                  << status_text(filled.first_failure) << std::endl;
        return 1;
    }
    for (auto& r : results) r = client_result{};

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> budget{static_cast<std::int64_t>(s.operations)};
    const auto start = clock_type::now();
    for (unsigned i = 0; i < s.clients; ++i) {
        threads.emplace_back([&, i] { clients[i]->run(stop, budget, results[i]); });
    }
    if (s.operations == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(s.duration));
        stop = true;
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    const client_result total = combined(results);
    const double rate = seconds > 0 ? static_cast<double>(total.operations) / seconds : 0;
    std::printf("clients %u, batch %zu, value %zu bytes, mix %u/%u/%u, keys %llu\n", s.clients, s.batch,
                s.value_size, s.get_share, s.put_share, s.update_share, static_cast<unsigned long long>(s.keys));
    std::printf("operations %llu in %.2f s, failures %llu\n", static_cast<unsigned long long>(total.operations),
                seconds, static_cast<unsigned long long>(total.failures));
    if (total.failures != 0) std::printf("first failure: %s\n", status_text(total.first_failure).c_str());
    std::printf("ops_per_second=%.0f p50_us=%u p99_us=%u p999_us=%u\n", rate,
                percentile(total.latencies_us, 50), percentile(total.latencies_us, 99),
                percentile(total.latencies_us, 99.9));
    return total.failures == 0 ? 0 : 1;
}
