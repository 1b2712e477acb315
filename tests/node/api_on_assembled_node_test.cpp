// The library against a node assembled in process as the daemon assembles
// it (kernel, ring node, request processor, network server) over a store on
// disk, whose key order the iterators walk: the walks, batches and node
// documents on the real request path.
#include "api/kel_api.h"

#include "core/testing/scoped_test_directory.hpp"
#include "kernel/persistence/key_value.hpp"
#include "tests/node/testing/assembled_node.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kel {
namespace {

// Every test gets a fresh node over a directory of its own and a connected handle. SetUp stores
// four entries, so a test can count on exactly these and may remove them freely.
class assembled_node_test : public ::testing::Test {
protected:
    void SetUp() override {
        handle = kel_open_tcp();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(kel_connect(handle, "127.0.0.1", node.endpoint().port()), 0);
        // Each content is its own alias, so a read can be checked without a table. The aliases go
        // in out of order, which means a sorted answer cannot come from insertion order, and
        // "other" lies outside the "walk" prefix.
        for (const char* alias : {"walk-b", "walk-a", "walk-c", "other"}) {
            ASSERT_EQ(kel_put(handle, alias, alias, std::strlen(alias), 0), 0) << alias;
        }
    }

    // This body runs before the members are destroyed, so the handle closes while the node still
    // exists.
    ~assembled_node_test() override {
        kel_close(handle);
    }

    // The order of these members matters: the configuration takes its path from the directory and
    // the node is built from the configuration. Destruction runs in reverse, so the node is gone
    // before the directory object.
    testing::scoped_test_directory directory;
    const config::configuration configuration = testing::loopback_configuration(directory.path() / "db");
    testing::assembled_node<persistence::key_value> node{configuration};
    kel_handle_t handle = nullptr;
};

TEST_F(assembled_node_test, iterators_walk_every_entry_both_ways) {
    std::vector<std::string> forward, backward;
    kel_const_iterator_t it{};
    kel_error_t s = kel_iterator_begin(handle, &it);
    // The walk ends on the first status other than 0, and 8 is the expected end; another status
    // would mean that it broke off early.
    for (; s == 0; s = kel_iterator_next(&it)) forward.emplace_back(it.alias);
    EXPECT_EQ(s, 8);
    ASSERT_EQ(kel_iterator_close(&it), 0);
    for (s = kel_iterator_rbegin(handle, &it); s == 0; s = kel_iterator_previous(&it)) {
        // Inserting at the front undoes the reversal: a walk over c, b, a leaves a, b, c, which
        // compares directly with the forward list.
        backward.insert(backward.begin(), it.alias);
    }
    EXPECT_EQ(s, 8);
    ASSERT_EQ(kel_iterator_close(&it), 0);
    // Without the count, two walks that both missed the same entry would still compare equal.
    EXPECT_EQ(forward.size(), 4u);
    EXPECT_EQ(forward, backward);
}

TEST_F(assembled_node_test, prefix_query_and_remove_all) {
    const char** results = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(kel_prefix_get(handle, "walk", &results, &count), 0);
    EXPECT_EQ(std::vector<std::string>(results, results + count),
              (std::vector<std::string>{"walk-a", "walk-b", "walk-c"}));
    kel_free_results(handle, results, count);

    ASSERT_EQ(kel_remove_all(handle), 0);
    kel_const_iterator_t it{};
    // An emptied store answers 8 at once, not success with nothing to show.
    EXPECT_EQ(kel_iterator_begin(handle, &it), 8);
    EXPECT_EQ(kel_prefix_get(handle, "walk", &results, &count), 8);
}

TEST_F(assembled_node_test, batch_and_status) {
    std::vector<kel_operation_t> operations(3);
    ASSERT_EQ(kel_init_operations(operations.data(), operations.size()), 0);
    operations[0] = {kel_op_get, "walk-a", nullptr, 0, nullptr, 0, 0, -1, nullptr, 0};
    operations[1] = {kel_op_put, "batch", "v", 1, nullptr, 0, 0, -1, nullptr, 0};
    operations[2] = {kel_op_remove, "absent", nullptr, 0, nullptr, 0, 0, -1, nullptr, 0};
    // The return value counts the operations that succeeded: the get and the put make 2, while the
    // remove of an absent entry fails with 8 in its own `error` field.
    EXPECT_EQ(kel_run_batch(handle, operations.data(), operations.size()), 2u);
    // The result is read before kel_free_operations below releases what the batch handed out.
    EXPECT_EQ(std::string(static_cast<const char*>(operations[0].result), operations[0].result_size), "walk-a");
    EXPECT_EQ(operations[2].error, 8);
    kel_free_operations(handle, operations.data(), operations.size());

    const kel_remote_node_t remote{"127.0.0.1", node.endpoint().port(), -1};
    const char* text = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(kel_node_status(handle, &remote, &text, &size), 0);
    EXPECT_NE(std::string(text).find("\"find_remove\""), std::string::npos);
    kel_free_buffer(handle, text);
}

}  // namespace
}  // namespace kel
