// The node documents of a memory node, parsed with the project's JSON
// parser: their member sets, the terminating zero counted in the size.
#include "api/kel_api.h"

#include "config/json/parser.hpp"
#include "network/handle/testing/memory_node.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kel {
namespace {

using www::json::structure;
using www::json::value;

// Gives a set, so comparisons ignore member order and fail on a missing as well as an extra name.
std::set<std::string> keys(const value& object) {
    std::set<std::string> names;
    for (const auto& member : object.get<structure>()) names.insert(member.first);
    return names;
}

// Throws on a missing key, which fails the test with the key's name instead of dereferencing null.
// The result refers into `object`, which must therefore outlive it.
const value& member(const value& object, const std::string& key) {
    const value* found = www::json::find_member(object.get<structure>(), key);
    if (found == nullptr) throw std::runtime_error("no member " + key);
    return *found;
}

// Gives each test its own node and handle. TearDown runs before the members are destroyed, so the
// handle closes while the node still exists.
class node_documents_test : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = kel_open_tcp();
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { kel_close(handle_); }

    using document_call = kel_error_t (*)(kel_handle_t, const kel_remote_node_t*, const char**, size_t*);

    // The document parsed; the text's size counts its terminating zero.
    value fetch(document_call call) {
        const kel_remote_node_t remote{"127.0.0.1", node_.port(), -1};
        const char* text = nullptr;
        std::size_t size = 0;
        // EXPECT rather than ASSERT, because a fatal assertion needs a void function and this one
        // returns a value; the null test below ends it instead.
        EXPECT_EQ(call(handle_, &remote, &text, &size), 0);
        if (text == nullptr) return value();
        EXPECT_EQ(text[size - 1], '\0');
        // The string constructor stops at the first zero, so equal lengths show there is no
        // earlier zero: for {} the size is 3, text[2] is the zero and the length is 2.
        EXPECT_EQ(std::string(text).size(), size - 1);
        value document;
        // The parser returns an error, so false means success. It gets a copy of the text, which
        // lets the buffer be freed before the document is returned.
        EXPECT_FALSE(www::json::parse(std::string(text, size - 1), document)) << text;
        kel_free_buffer(handle_, text);
        return document;
    }

    testing::memory_node node_;
    kel_handle_t handle_ = nullptr;
};

TEST_F(node_documents_test, status_members) {
    const value status = fetch(kel_node_status);
    EXPECT_EQ(keys(status), (std::set<std::string>{"memory", "cpu_times", "disk_usage", "network", "node_id",
                                                   "operating_system", "hardware_concurrency", "timestamp",
                                                   "startup", "engine_version", "engine_build_date", "entries",
                                                   "operations", "overall"}));
    EXPECT_EQ(keys(member(status, "memory")), (std::set<std::string>{"vm", "physmem"}));
    EXPECT_EQ(keys(member(member(status, "memory"), "vm")), (std::set<std::string>{"used", "total"}));
    EXPECT_EQ(keys(member(status, "cpu_times")), (std::set<std::string>{"idle", "system", "user"}));
    EXPECT_EQ(keys(member(status, "disk_usage")), (std::set<std::string>{"free", "total"}));
    const value& network = member(status, "network");
    EXPECT_EQ(keys(network), (std::set<std::string>{"listening_address", "listening_port", "partitions"}));
    EXPECT_EQ(member(network, "listening_port"), value(static_cast<std::int64_t>(node_.port())));
    const value& partitions = member(network, "partitions");
    EXPECT_EQ(keys(partitions), (std::set<std::string>{"count", "max_sessions", "available_sessions"}));
    // An array even with one element: the memory node is expected to report [3].
    EXPECT_EQ(member(partitions, "available_sessions"), value(www::json::collection{value(3)}));
    EXPECT_EQ(keys(member(status, "entries")), (std::set<std::string>{"resident", "persisted"}));
    const std::set<std::string> counters = {"count",     "successes", "failures", "pageins",
                                            "evictions", "in_bytes",  "out_bytes"};
    EXPECT_EQ(keys(member(status, "overall")), counters);
    const value& operations = member(status, "operations");
    EXPECT_EQ(keys(operations), (std::set<std::string>{"find", "find_remove", "put", "update", "find_update",
                                                       "compare_and_swap", "remove", "remove_if", "remove_all"}));
    // Each of the nine statements must carry the same seven counters as the overall totals.
    for (const auto& statement : operations.get<structure>()) EXPECT_EQ(keys(statement.second), counters);
    EXPECT_EQ(member(status, "node_id"), value(node_.node_id().to_string()));
}

TEST_F(node_documents_test, topology_of_a_lone_node) {
    const value topology = fetch(kel_node_topology);
    EXPECT_EQ(keys(topology), (std::set<std::string>{"predecessor", "center", "successor"}));
    const value& center = member(topology, "center");
    EXPECT_EQ(keys(center), (std::set<std::string>{"reference", "endpoint"}));
    EXPECT_EQ(member(center, "reference"), value(node_.node_id().to_string()));
    EXPECT_EQ(member(center, "endpoint"), value("127.0.0.1:" + std::to_string(node_.port())));
    // Comparing whole objects checks identifier and endpoint together: a lone node is its own
    // neighbour on both sides.
    EXPECT_EQ(member(topology, "predecessor"), center);
    EXPECT_EQ(member(topology, "successor"), center);
}

TEST_F(node_documents_test, configuration_has_both_sections) {
    const value configuration = fetch(kel_node_config);
    // Checks the top level only; the content of the two sections is left open.
    EXPECT_EQ(keys(configuration), (std::set<std::string>{"local", "global"}));
}

TEST_F(node_documents_test, failures_hand_nothing_out) {
    // Nothing is expected to listen on loopback port 1, so the connection is refused and the
    // status is 14.
    const kel_remote_node_t refused{"127.0.0.1", 1, -1};
    // Marker values that differ from what a success would write, so the checks below notice a
    // write on failure.
    const char* text = "untouched";
    std::size_t size = 7;
    EXPECT_EQ(kel_node_status(handle_, &refused, &text, &size), 14);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(size, 7u);
    kel_handle_t closed = kel_open_tcp();
    kel_close(closed);
    // Names the running node, so that 28 can come only from the closed handle.
    const kel_remote_node_t remote{"127.0.0.1", node_.port(), -1};
    EXPECT_EQ(kel_node_topology(closed, &remote, &text, &size), 28);
}

}  // namespace
}  // namespace kel
