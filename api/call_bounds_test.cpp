// What bounds a call of the library: the time-out, however short, across
// every attempt of one operation; sizes no frame can hold, refused before
// anything is sent; and the status of the whole-ring calls once the only
// known node is lost.
#include "api/kel_api.h"

#include "api/testing/library_environment.hpp"
#include "network/handle/testing/fake_node.hpp"
#include "network/handle/testing/memory_node.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A lone node that answers the connect and holds every other request, for
// a few seconds at most, then drops it unanswered.
class stalling_node {
public:
    explicit stalling_node(std::uint32_t replication_factor)
        : node_([this, replication_factor](const chord::chord_message& request) -> std::optional<chord::chord_message> {
              const node_info self{id{7, 0, 0, 0}, node_.endpoint()};
              switch (request.index()) {
                  case 1:  // ping
                  case 5:  // owner of an identifier
                      return chord::chord_message(chord::arc{self, self, self});
                  case 2: {
                      config::configuration configuration;
                      configuration.global.depot.replication_factor = replication_factor;
                      return chord::chord_message(configuration);
                  }
                  default:
                      release_.wait_for(std::chrono::seconds(4));
                      return std::nullopt;
              }
          }) {}
    ~stalling_node() { released_.set_value(); }
    stalling_node(const stalling_node&) = delete;
    stalling_node& operator=(const stalling_node&) = delete;

    std::uint16_t port() const { return node_.port(); }

private:
    std::promise<void> released_;
    std::shared_future<void> release_ = released_.get_future().share();
    testing::fake_node node_;
};

class call_bounds_test : public ::testing::Test {
protected:
    void SetUp() override { handle_ = kel_open_tcp(); }
    void TearDown() override { kel_close(handle_); }

    kel_handle_t handle_ = nullptr;
};

// A read ends within one time-out: half a second, less than a whole second,
// which must not mean no time-out at all; and with copies, where the read
// tries a copy, then the owner, both within one deadline.
TEST(call_time_out, a_read_ends_within_one_time_out) {
    struct time_out_case {
        const char* name;
        std::uint32_t replication_factor;
        milliseconds time_out;
        milliseconds bound;
    };
    const std::vector<time_out_case> cases = {
        {"under a second", 1, milliseconds(500), milliseconds(2500)},
        // Two attempts of 2 s each would take 4 s.
        {"copy then owner", 2, milliseconds(2000), milliseconds(3200)},
    };
    for (const auto& c : cases) {
        stalling_node node(c.replication_factor);
        kel_handle_t handle = kel_open_tcp();
        ASSERT_EQ(kel_set_option(handle, kel_o_operation_timeout, static_cast<int>(c.time_out.count())), 0) << c.name;
        ASSERT_EQ(kel_connect(handle, "127.0.0.1", node.port()), 0) << c.name;
        char content[8];
        std::size_t size = sizeof content;
        const auto started = steady_clock::now();
        EXPECT_EQ(kel_get(handle, "k", content, &size), 10) << c.name;
        const auto waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
        EXPECT_LT(waited, c.bound) << c.name << ": " << waited.count() << " ms";
        kel_close(handle);
    }
}

// Sizes whose sum with the rest of a request wraps past 2^64, or that no
// frame can hold: 24, and nothing reaches the node.
TEST_F(call_bounds_test, sizes_beyond_any_frame_are_refused_before_anything_is_sent) {
    testing::memory_node node;
    ASSERT_EQ(kel_connect(handle_, "127.0.0.1", node.port()), 0);
    const char three[] = "abc";
    const void* out = nullptr;
    std::size_t out_size = 0;
    const auto batch_of_one = [&](kel_operation_type_t type, std::size_t content_size, std::size_t comparand_size) {
        kel_operation_t operation;
        kel_init_operations(&operation, 1);
        operation.type = type;
        operation.alias = "k";
        operation.content = three;
        operation.content_size = content_size;
        if (comparand_size != 0) {
            operation.comparand = three;
            operation.comparand_size = comparand_size;
        }
        kel_run_batch(handle_, &operation, 1);
        return operation.error;
    };
    struct size_case {
        const char* name;
        std::function<kel_error_t(std::size_t size)> call;
    };
    const std::vector<size_case> cases = {
        {"put", [&](std::size_t n) { return kel_put(handle_, "k", three, n, 0); }},
        {"update", [&](std::size_t n) { return kel_update(handle_, "k", three, n, 0); }},
        {"get_buffer_update",
         [&](std::size_t n) { return kel_get_buffer_update(handle_, "k", three, n, 0, &out, &out_size); }},
        {"compare_and_swap content",
         [&](std::size_t n) { return kel_compare_and_swap(handle_, "k", three, n, three, 3, 0, &out, &out_size); }},
        {"compare_and_swap comparand",
         [&](std::size_t n) { return kel_compare_and_swap(handle_, "k", three, 3, three, n, 0, &out, &out_size); }},
        {"remove_if", [&](std::size_t n) { return kel_remove_if(handle_, "k", three, n); }},
        {"batch update", [&](std::size_t n) { return batch_of_one(kel_op_update, n, 0); }},
        {"batch compare_and_swap comparand", [&](std::size_t n) { return batch_of_one(kel_op_cas, 3, n); }},
    };
    for (const std::size_t size : {SIZE_MAX, SIZE_MAX - 40, std::size_t{1} << 40}) {
        for (const auto& c : cases) {
            const int requests = node.carriers() + node.batches();
            EXPECT_EQ(c.call(size), 24) << c.name << " " << size;
            EXPECT_EQ(node.carriers() + node.batches(), requests) << c.name << " " << size;
        }
    }
    EXPECT_EQ(kel_put(handle_, "after", "v", 1, 0), 0);
}

// Once every arc the handle learnt is dropped, the whole-ring calls ask the
// known nodes again and answer what they met, not an internal error.
TEST_F(call_bounds_test, whole_ring_calls_name_the_failure_once_the_only_node_is_lost) {
    auto node = std::make_unique<testing::memory_node>();
    ASSERT_EQ(kel_connect(handle_, "127.0.0.1", node->port()), 0);
    node.reset();
    // Routing drops the arc of the node it cannot reach.
    ASSERT_EQ(kel_put(handle_, "k", "v", 1, 0), 14);

    EXPECT_EQ(kel_remove_all(handle_), 14);
    const char** results = nullptr;
    std::size_t count = 0;
    EXPECT_EQ(kel_prefix_get(handle_, "key", &results, &count), 14);
    kel_operation_t operation;
    kel_init_operations(&operation, 1);
    operation.type = kel_op_get;
    operation.alias = "k";
    EXPECT_EQ(kel_run_batch(handle_, &operation, 1), 0u);
    EXPECT_EQ(operation.error, 14);
}

}  // namespace
}  // namespace kel
