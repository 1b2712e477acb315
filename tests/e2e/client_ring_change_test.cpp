// The client library while the ring around it changes: a handle that learnt
// the ring before a node joined, a handle moved to another cluster, a node
// that stops answering, and iterators while a killed node's ring heals.
// Real keld processes on loopback; every wait polls an event against a
// deadline.
#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <map>
#include <memory>

namespace kel {
namespace {

using namespace testing;

std::string alias_of(int i) { return "ring change entry " + std::to_string(i); }
std::string content_of(int i) { return "content of ring change entry " + std::to_string(i); }

std::unique_ptr<keld_process> start_node(const fs::path& root, std::uint16_t port, std::optional<std::uint16_t> peer,
                                         const std::string& replication = "1") {
    auto node = std::make_unique<keld_process>(root / std::to_string(port), port,
                                               ring_options(peer, {"--replication", replication, "-r", "db"}));
    EXPECT_TRUE(eventually(seconds(60), [&] { return ping(port).has_value(); })) << port;
    return node;
}

// A handle of the library, closed at the end of the scope.
class scoped_handle {
public:
    scoped_handle() : handle_(kel_open_tcp()) {}
    ~scoped_handle() { kel_close(handle_); }
    scoped_handle(const scoped_handle&) = delete;
    scoped_handle& operator=(const scoped_handle&) = delete;

    kel_handle_t get() const { return handle_; }
    kel_error_t connect(std::uint16_t port) { return kel_connect(handle_, "127.0.0.1", port); }
    // Tried again while the node answers "try again later", as it does for
    // a range still arriving after a join.
    kel_error_t put(const std::string& alias, const std::string& content) {
        return once_arrived([&] { return kel_put(handle_, alias.c_str(), content.data(), content.size(), 0); });
    }
    kel_error_t read(const std::string& alias, std::string& content) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        const kel_error_t status = kel_get_buffer(handle_, alias.c_str(), &bytes, &size);
        if (status == kel_e_success) {
            content.assign(static_cast<const char*>(bytes), size);
            kel_free_buffer(handle_, bytes);
        }
        return status;
    }

private:
    kel_handle_t handle_;
};

// How many reads of entries 0 to count-1 ended with each status (a wrong
// content counts as -1).
std::map<int, int> read_statuses(scoped_handle& handle, int count) {
    std::map<int, int> statuses;
    for (int i = 0; i < count; ++i) {
        std::string content;
        const kel_error_t status = handle.read(alias_of(i), content);
        ++statuses[status == kel_e_success && content != content_of(i) ? -1 : status];
    }
    return statuses;
}

std::string describe(const std::map<int, int>& statuses) {
    std::string text;
    for (const auto& [status, count] : statuses) text += " status " + std::to_string(status) + " x" + std::to_string(count);
    return text;
}

void stop_all(std::vector<std::unique_ptr<keld_process>>& nodes) {
    for (auto& node : nodes) {
        if (node->running()) node->signal(SIGINT);
    }
    for (auto& node : nodes) node->wait_exit(seconds(30));
}

TEST(client_ring_change, a_handle_older_than_a_join_reads_every_entry) {
    constexpr int entries = 400;
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(2);
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(directory.path(), ports[0], std::nullopt));

    scoped_handle older;
    ASSERT_EQ(older.connect(ports[0]), kel_e_success);
    for (int i = 0; i < entries; ++i) ASSERT_EQ(older.put(alias_of(i), content_of(i)), kel_e_success) << i;

    nodes.push_back(start_node(directory.path(), ports[1], ports[0]));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); }));
    // The entries have moved once a handle that knows the new ring reads
    // them all.
    std::map<int, int> fresh_statuses;
    EXPECT_TRUE(eventually(seconds(180), [&] {
        scoped_handle fresh;
        if (fresh.connect(ports[0]) != kel_e_success) return false;
        fresh_statuses = read_statuses(fresh, entries);
        return fresh_statuses == std::map<int, int>{{kel_e_success, entries}};
    })) << describe(fresh_statuses);

    // Twice: the first pass may learn the new owner's arc, the second must
    // not depend on having done so.
    for (int pass = 0; pass < 2; ++pass) {
        const std::map<int, int> statuses = read_statuses(older, entries);
        EXPECT_EQ(statuses, (std::map<int, int>{{kel_e_success, entries}})) << "pass " << pass << describe(statuses);
    }
    stop_all(nodes);
}

TEST(client_ring_change, a_handle_connected_to_another_cluster_writes_only_there) {
    constexpr int entries = 200;
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(4);
    const std::vector<std::uint16_t> second_ring{ports[1], ports[2], ports[3]};
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(directory.path(), ports[0], std::nullopt));
    nodes.push_back(start_node(directory.path(), ports[1], std::nullopt));
    nodes.push_back(start_node(directory.path(), ports[2], ports[1]));
    nodes.push_back(start_node(directory.path(), ports[3], ports[1]));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(second_ring); }));

    scoped_handle handle;
    ASSERT_EQ(handle.connect(ports[0]), kel_e_success);
    ASSERT_EQ(handle.put("first cluster entry", "kept in the first cluster"), kel_e_success);
    ASSERT_EQ(handle.connect(ports[1]), kel_e_success);
    for (int i = 0; i < entries; ++i) ASSERT_EQ(handle.put(alias_of(i), content_of(i)), kel_e_success) << i;

    scoped_handle first;
    ASSERT_EQ(first.connect(ports[0]), kel_e_success);
    const std::map<int, int> in_first = read_statuses(first, entries);
    EXPECT_EQ(in_first, (std::map<int, int>{{kel_e_not_found, entries}})) << describe(in_first);
    scoped_handle second;
    ASSERT_EQ(second.connect(ports[1]), kel_e_success);
    // Nodes that have just joined answer "try again later" (18) for what
    // they hold until they have pulled it from their neighbours.
    std::map<int, int> in_second;
    EXPECT_TRUE(eventually(seconds(60), [&] {
        in_second = read_statuses(second, entries);
        return in_second.count(kel_e_unstable_cluster) == 0;
    })) << describe(in_second);
    EXPECT_EQ(in_second, (std::map<int, int>{{kel_e_success, entries}})) << describe(in_second);
    stop_all(nodes);
}

TEST(client_ring_change, a_time_out_set_after_connecting_ends_a_call_on_a_stopped_node) {
    scoped_test_directory directory;
    const std::uint16_t port = distinct_ports(1).front();
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(directory.path(), port, std::nullopt));

    scoped_handle handle;
    ASSERT_EQ(handle.connect(port), kel_e_success);
    // Leaves a pooled connection made with the time-out of a new handle.
    ASSERT_EQ(handle.put("before the stop", "x"), kel_e_success);
    ASSERT_EQ(kel_set_option(handle.get(), kel_o_operation_timeout, 2000), kel_e_success);

    ASSERT_TRUE(nodes[0]->signal(SIGSTOP));
    const auto started = steady_clock::now();
    EXPECT_EQ(handle.put("while stopped", "x"), kel_e_timeout);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
    // 2 s, not the 60 s a new handle starts with; the margin is for a
    // loaded machine.
    EXPECT_LT(waited, seconds(15)) << waited.count() << " ms";
    nodes[0]->signal(SIGCONT);
    stop_all(nodes);
}

// Walks every entry once: the status that ended the walk; `shown` counts the
// entries it showed.
kel_error_t walk_once(kel_handle_t handle, std::size_t& shown) {
    shown = 0;
    kel_const_iterator_t it{};
    kel_error_t status = kel_iterator_begin(handle, &it);
    for (std::size_t step = 0; status == kel_e_success && step < 10000; ++step) {
        ++shown;
        status = kel_iterator_next(&it);
    }
    if (it.token != nullptr) kel_iterator_close(&it);
    return status;
}

TEST(client_ring_change, an_iterator_while_a_killed_node_is_replaced_never_answers_a_protocol_error) {
    constexpr int entries = 100;
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(2);
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(directory.path(), ports[0], std::nullopt, "2"));
    nodes.push_back(start_node(directory.path(), ports[1], ports[0], "2"));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); }));

    scoped_handle handle;
    ASSERT_EQ(handle.connect(ports[0]), kel_e_success);
    for (int i = 0; i < entries; ++i) ASSERT_EQ(handle.put(alias_of(i), content_of(i)), kel_e_success) << i;
    std::size_t shown = 0;
    ASSERT_EQ(walk_once(handle.get(), shown), kel_e_not_found);
    ASSERT_EQ(shown, static_cast<std::size_t>(entries));

    nodes[1]->kill_now();
    // Until a walk shows every entry again, each ends on the dead node (14,
    // 15, or 10 when it times out), on the ring's answer that it is
    // unstable (18), or at its end (8); never on a protocol error.
    std::map<int, int> endings;
    const bool healed = eventually(seconds(240), [&] {
        const kel_error_t ended = walk_once(handle.get(), shown);
        ++endings[ended];
        return ended == kel_e_not_found && shown == static_cast<std::size_t>(entries);
    });
    EXPECT_TRUE(healed) << describe(endings);
    for (const auto& [status, count] : endings) {
        EXPECT_TRUE(status == kel_e_not_found || status == kel_e_connection_refused ||
                    status == kel_e_connection_reset || status == kel_e_timeout || status == kel_e_unstable_cluster)
            << "status " << status << " x" << count << describe(endings);
    }
    stop_all(nodes);
}

// A walk whose next node dies moves on once the ring has healed: the step
// asks the node it walks for its neighbour again instead of pinging the dead
// one for ever. Until then a step answers the dead node's failure or the
// ring's "try again" (18), never a protocol error.
TEST(client_ring_change, an_iterator_whose_next_node_died_ends_once_the_ring_heals) {
    constexpr int entries = 5;
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(2);
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(directory.path(), ports[0], std::nullopt));
    nodes.push_back(start_node(directory.path(), ports[1], ports[0]));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); }));
    const auto first = ping(ports[0]);
    const auto second = ping(ports[1]);
    ASSERT_TRUE(first && second);
    // A forward walk starts at the node with the lower identifier.
    const std::size_t walked = first->self.id < second->self.id ? 0 : 1;
    const chord::arc walked_arc = walked == 0 ? *first : *second;

    scoped_handle handle;
    ASSERT_EQ(handle.connect(ports[walked]), kel_e_success);
    // Entries of the walked node only: the walk is still on it when its
    // successor dies.
    int stored = 0;
    for (int i = 0; stored < entries && i < 10000; ++i) {
        if (!walked_arc.is_responsible_for(id_of(alias_of(i)))) continue;
        ASSERT_EQ(handle.put(alias_of(i), content_of(i)), kel_e_success) << i;
        ++stored;
    }
    ASSERT_EQ(stored, entries);
    kel_const_iterator_t it{};
    ASSERT_EQ(kel_iterator_begin(handle.get(), &it), kel_e_success);

    nodes[1 - walked]->kill_now();
    std::map<int, int> answers;
    int shown = 1;
    const bool ended = eventually(seconds(120), [&] {
        const kel_error_t status = kel_iterator_next(&it);
        ++answers[status];
        if (status == kel_e_success) ++shown;
        return status == kel_e_not_found;
    });
    EXPECT_TRUE(ended) << describe(answers);
    EXPECT_EQ(shown, entries) << describe(answers);
    for (const auto& [status, count] : answers) {
        EXPECT_TRUE(status == kel_e_success || status == kel_e_not_found || status == kel_e_connection_refused ||
                    status == kel_e_connection_reset || status == kel_e_timeout || status == kel_e_unstable_cluster)
            << "status " << status << " x" << count << describe(answers);
    }
    EXPECT_EQ(kel_iterator_close(&it), kel_e_success);
    stop_all(nodes);
}

}  // namespace
}  // namespace kel
