// The library against a node: every single-entry function over a one-node
// ring in memory, the statuses of the failures a caller meets, and
// contents that go compressed.
#include "api/kel_api.h"

#include "api/testing/entries.hpp"
#include "core/errors.hpp"
#include "core/testing/alias_id.hpp"
#include "network/handle/testing/fake_node.hpp"
#include "network/handle/testing/memory_node.hpp"
#include "network/handle/testing/memory_ring.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <snappy.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace kel {
namespace {

// Bytes that do not compress, yet are the same on each run: the engine's sequence is fixed by its
// seed, and the low eight bits of each number are kept.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(engine());
    return bytes;
}

using testing::range_text;

// Gives each test a fresh node and a handle connected to it, so no entries carry over. A test that
// closes the handle itself sets handle_ to null, because TearDown closes whatever is there.
class round_trip_test : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = kel_open_tcp();
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(kel_connect(handle_, "127.0.0.1", node_.port()), 0);
    }
    void TearDown() override { kel_close(handle_); }

    // Reads an entry as text and turns a failure into "status N", so one comparison checks either
    // outcome. The bytes are copied before the library's buffer is released.
    std::string get(const char* alias) {
        const void* content = nullptr;
        std::size_t size = 0;
        const kel_error_t status = kel_get_buffer(handle_, alias, &content, &size);
        if (status != 0) return "status " + std::to_string(status);
        std::string result = range_text(content, size);
        kel_free_buffer(handle_, content);
        return result;
    }

    testing::memory_node node_;
    kel_handle_t handle_ = nullptr;
};

TEST_F(round_trip_test, single_entry_functions) {
    ASSERT_EQ(kel_put(handle_, "alpha", "one", 3, 0), 0);
    // A put only creates: the second one is refused with 9 and, as the read below shows, leaves
    // the first content in place.
    EXPECT_EQ(kel_put(handle_, "alpha", "two", 3, 0), 9);
    EXPECT_EQ(get("alpha"), "one");

    char small[2];
    // The size goes in as the room available and comes out as the length of the content. With room
    // for 2 the call fails with 11 but reports 3, from which a caller can size its next try.
    std::size_t size = sizeof small;
    EXPECT_EQ(kel_get(handle_, "alpha", small, &size), 11);
    EXPECT_EQ(size, 3u);
    char exact[3];
    size = sizeof exact;
    ASSERT_EQ(kel_get(handle_, "alpha", exact, &size), 0);
    EXPECT_EQ(range_text(exact, size), "one");

    ASSERT_EQ(kel_update(handle_, "alpha", "uno", 3, 0), 0);
    const void* previous = nullptr;
    // Writes the new content and hands back the one it replaced in a single request.
    ASSERT_EQ(kel_get_buffer_update(handle_, "alpha", "eins", 4, 0, &previous, &size), 0);
    EXPECT_EQ(range_text(previous, size), "uno");
    // A comparand that differs swaps nothing; the content compared with
    // tells the caller so.
    ASSERT_EQ(kel_compare_and_swap(handle_, "alpha", "x", 1, "nope", 4, 0, &previous, &size), 0);
    EXPECT_EQ(range_text(previous, size), "eins");
    EXPECT_EQ(get("alpha"), "eins");
    ASSERT_EQ(kel_compare_and_swap(handle_, "alpha", "zwei", 4, "eins", 4, 0, &previous, &size), 0);
    EXPECT_EQ(range_text(previous, size), "eins");
    EXPECT_EQ(get("alpha"), "zwei");

    ASSERT_EQ(kel_expires_at(handle_, "alpha", 2000000000), 0);
    time_t expiry = 0;
    ASSERT_EQ(kel_get_expiry_time(handle_, "alpha", &expiry), 0);
    EXPECT_EQ(expiry, 2000000000);
    // Any value other than a plausible result will do: it has to be still there after the failure.
    time_t untouched = 5;
    EXPECT_EQ(kel_get_expiry_time(handle_, "missing", &untouched), 8);
    EXPECT_EQ(untouched, 5);

    // Unlike the swap, a removal whose comparand differs reports it as a status, 30, and the entry
    // stays for the next line to remove.
    EXPECT_EQ(kel_remove_if(handle_, "alpha", "eins", 4), 30);
    ASSERT_EQ(kel_remove_if(handle_, "alpha", "zwei", 4), 0);
    EXPECT_EQ(get("alpha"), "status 8");

    ASSERT_EQ(kel_put(handle_, "beta", "b", 1, 0), 0);
    const void* removed = nullptr;
    ASSERT_EQ(kel_get_remove(handle_, "beta", &removed, &size), 0);
    EXPECT_EQ(range_text(removed, size), "b");
    EXPECT_EQ(kel_remove(handle_, "beta"), 8);
    // This alias is refused for what it is, with 29, where an entry that merely does not exist
    // gives 8.
    EXPECT_EQ(kel_remove(handle_, "kelp"), 29);
}

TEST_F(round_trip_test, contents_come_back_identical) {
    // A content that is a valid compressed stream in itself. It has to come back as these bytes,
    // so a reader must go by the flag on the entry and not by what the content looks like.
    std::string snappy_bytes;
    const std::string plain(4000, 'q');
    snappy::Compress(plain.data(), plain.size(), &snappy_bytes);
    struct content_case {
        const char* name;
        std::string content;
        bool goes_compressed;
    };
    // The same letter goes plain at 1499 bytes and compressed at 1500, which pins the limit from
    // both sides. Random bytes are far above it and still go plain because compressing does not
    // shrink them. The last case ends in random bytes but shrinks as a whole.
    const std::vector<content_case> cases = {
        {"1499 bytes", std::string(1499, 'a'), false},
        {"1500 bytes", std::string(1500, 'a'), true},
        {"random", random_bytes(100000, 1), false},
        {"itself valid snappy", snappy_bytes, false},
        {"large text", std::string(1 << 20, 't') + random_bytes(100, 2), true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(kel_update(handle_, c.name, c.content.data(), c.content.size(), 0), 0) << c.name;
        // Checked right after the write, because the flags are those of the last request and the
        // reads below would replace them.
        EXPECT_EQ((node_.last_flags() & chord::carrier_flags::compressed_content) != 0, c.goes_compressed) << c.name;
        EXPECT_EQ(get(c.name), c.content) << c.name;
        // The room is that of the content as written, so this read also shows that the expanded
        // size is what counts for the caller's buffer.
        std::vector<char> copy(c.content.size());
        std::size_t size = copy.size();
        ASSERT_EQ(kel_get(handle_, c.name, copy.data(), &size), 0) << c.name;
        EXPECT_EQ(range_text(copy.data(), size), c.content) << c.name;
    }
    // A compressed content is compared in its compressed form.
    const std::string& stored = cases[1].content;
    const std::string replacement(2000, 'b');
    const void* previous = nullptr;
    std::size_t size = 0;
    // The comparand is above the limit as well and is compressed the same way as the stored
    // content, so equal texts give equal bytes on the node.
    ASSERT_EQ(kel_compare_and_swap(handle_, "1500 bytes", replacement.data(), replacement.size(), stored.data(),
                                   stored.size(), 0, &previous, &size),
              0);
    EXPECT_EQ(range_text(previous, size), stored);
    ASSERT_EQ(kel_remove_if(handle_, "1500 bytes", replacement.data(), replacement.size()), 0);
}

// Every reader hands out the content as written: the size a caller learns
// from a buffer too small, a batch read, and an iterator's view both ways.
TEST_F(round_trip_test, marked_contents_come_back_expanded_through_every_reader) {
    struct content_case {
        const char* alias;
        std::string content;
    };
    const std::vector<content_case> cases = {
        {"1499 bytes", std::string(1499, 'a')},
        {"1500 bytes", std::string(1500, 'b')},
        {"4000 bytes", std::string(4000, 'c')},
        {"4000 random bytes", random_bytes(4000, 3)},
    };
    // Sorted by alias because a walk shows entries in the order of their identifiers, which has
    // nothing to do with the order of writing.
    std::map<std::string, std::string> written;
    for (const auto& c : cases) {
        ASSERT_EQ(kel_put(handle_, c.alias, c.content.data(), c.content.size(), 0), 0) << c.alias;
        written[c.alias] = c.content;

        char small[1];
        std::size_t size = sizeof small;
        EXPECT_EQ(kel_get(handle_, c.alias, small, &size), 11) << c.alias;
        // The size reported is that of the expanded content: 1500 for the second case, not the
        // smaller number of bytes the node holds.
        EXPECT_EQ(size, c.content.size()) << c.alias;

        kel_operation_t read;
        // Initialised before any field is set, so that fields the test does not mention have
        // defined values.
        kel_init_operations(&read, 1);
        read.type = kel_op_get;
        read.alias = c.alias;
        // The result is a count of operations that succeeded, not a status, so 1 is the good
        // outcome here.
        ASSERT_EQ(kel_run_batch(handle_, &read, 1), 1u) << c.alias;
        EXPECT_EQ(range_text(read.result, read.result_size), c.content) << c.alias;
        kel_free_operations(handle_, &read, 1);
    }

    using begin_function = kel_error_t (*)(kel_handle_t, kel_const_iterator_t*);
    using step_function = kel_error_t (*)(kel_const_iterator_t*);
    const std::vector<std::pair<begin_function, step_function>> walks = {
        {kel_iterator_begin, kel_iterator_next}, {kel_iterator_rbegin, kel_iterator_previous}};
    for (const auto& [begin, step] : walks) {
        std::map<std::string, std::string> shown;
        kel_const_iterator_t iterator;
        kel_error_t status = begin(handle_, &iterator);
        // The record's views are copied inside the loop, before the next step moves the record on
        // to another entry.
        for (; status == 0; status = step(&iterator)) {
            shown[iterator.alias] = range_text(iterator.content, iterator.content_size);
        }
        EXPECT_EQ(status, 8);
        EXPECT_EQ(shown, written);
        // Reaching the end does not release the state; the record still has to be closed, and that
        // succeeds.
        EXPECT_EQ(kel_iterator_close(&iterator), 0);
    }
}

// The handle keeps its connection between calls, so after the node closes it the next request
// meets a dead one. The caller must not notice: the read and then the write have to succeed on a
// new connection. The second close is needed because the read has just opened a fresh one.
TEST_F(round_trip_test, stale_connection_after_the_node_closes_it) {
    ASSERT_EQ(kel_put(handle_, "k", "v", 1, 0), 0);
    node_.server().close_connections();
    EXPECT_EQ(get("k"), "v");
    node_.server().close_connections();
    EXPECT_EQ(kel_update(handle_, "k", "w", 1, 0), 0);
    EXPECT_EQ(get("k"), "w");
}

// Four threads write and read 50 entries each through one handle. Aliases differ between threads
// and each content equals its alias, so a reply handed to the wrong thread shows up as a mismatch.
TEST_F(round_trip_test, one_handle_many_threads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run; `failures`
        // is shared, and it outlives them thanks to the joins below.
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < 50; ++i) {
                const std::string alias = "t" + std::to_string(t) + ":" + std::to_string(i);
                const void* content = nullptr;
                std::size_t size = 0;
                if (kel_update(handle_, alias.c_str(), alias.data(), alias.size(), 0) != 0 ||
                    kel_get_buffer(handle_, alias.c_str(), &content, &size) != 0 ||
                    range_text(content, size) != alias) {
                    ++failures;
                }
                kel_free_buffer(handle_, content);
            }
        });
    }
    // Joined before the count is read and before TearDown closes the handle the threads use.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(round_trip_test, buffers_stay_until_released) {
    ASSERT_EQ(kel_put(handle_, "k", "value", 5, 0), 0);
    const void* first = nullptr;
    const void* second = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(kel_get_buffer(handle_, "k", &first, &size), 0);
    // The same entry read twice gives two separate buffers, so releasing the second must leave the
    // first readable, even with the entry itself removed.
    ASSERT_EQ(kel_get_buffer(handle_, "k", &second, &size), 0);
    ASSERT_EQ(kel_remove(handle_, "k"), 0);
    kel_free_buffer(handle_, second);
    EXPECT_EQ(range_text(first, 5), "value");
    const void* copy = nullptr;
    // Makes a library buffer from the caller's own bytes; no entry is involved.
    ASSERT_EQ(kel_copy_alloc_buffer(handle_, "abc", 3, &copy), 0);
    EXPECT_EQ(range_text(copy, 3), "abc");
    kel_free_buffer(handle_, first);
    // The second release names a buffer already given back and has to be ignored.
    kel_free_buffer(handle_, first);
}

TEST_F(round_trip_test, multi_connect_and_stop_node) {
    const unsigned short port = node_.port();
    // The error fields start at -1, so a 0 afterwards shows that the call filled them in. The same
    // node listed twice counts once in the result, yet both of its slots report success.
    kel_remote_node_t twice[] = {{"127.0.0.1", port, -1}, {"127.0.0.1", port, -1}};
    EXPECT_EQ(kel_multi_connect(handle_, twice, 2), 1u);
    EXPECT_EQ(twice[0].error, 0);
    EXPECT_EQ(twice[1].error, 0);
    EXPECT_EQ(kel_put(handle_, "k", "v", 1, 0), 0);

    // The .invalid domain is reserved and never resolves, so this fails with 5 without depending
    // on the network.
    kel_remote_node_t nowhere[] = {{"no-such-host.invalid", port, -1}};
    EXPECT_EQ(kel_multi_connect(handle_, nowhere, 1), 0u);
    EXPECT_EQ(nowhere[0].error, 5);
    // A connect that reaches no node also drops the nodes known before: the same handle could
    // write a few lines above and now answers 27.
    EXPECT_EQ(get("k"), "status 27");

    // Stopping a node needs no connection.
    kel_handle_t other = kel_open_tcp();
    const kel_remote_node_t target{"127.0.0.1", port, -1};
    EXPECT_EQ(kel_stop_node(other, &target, "maintenance"), 0);
    EXPECT_EQ(node_.stop_reason(), "maintenance");
    kel_close(other);
}

TEST(read_route, copies_answer_reads_and_the_owner_answers_what_they_cannot) {
    // Runs once with a single copy per entry and once with three, each time on a node and a handle
    // of its own, since the handle learns the factor from the node it connects to.
    for (const std::uint32_t replication_factor : {1u, 3u}) {
        const bool copies = replication_factor > 1;
        testing::memory_node node(replication_factor);
        kel_handle_t handle = kel_open_tcp();
        ASSERT_EQ(kel_connect(handle, "127.0.0.1", node.port()), 0);
        ASSERT_EQ(kel_put(handle, "k", "v", 1, 0), 0);
        char content[1];
        std::size_t size = sizeof content;
        ASSERT_EQ(kel_get(handle, "k", content, &size), 0);
        // Any copy may answer a plain read: the node skips its range check.
        // A single copy is read from the owner, which checks it owns the
        // entry, so that a handle that has not seen a join yet is told.
        EXPECT_EQ(node.last_flags(), copies ? chord::carrier_flags::skip_interval_check : 0u) << replication_factor;
        // Requests are counted from here. With copies, a "not found" may only mean that the copy
        // lacks the entry, so the owner is asked as well and two requests go out; with one copy
        // the owner's answer is final after one.
        const int before = node.carriers();
        EXPECT_EQ(kel_get(handle, "missing", content, &size), 8);
        EXPECT_EQ(node.carriers() - before, copies ? 2 : 1) << replication_factor;
        // The last request carries no flags in either case, so the final word came from the owner
        // with its range check on.
        EXPECT_EQ(node.last_flags(), 0u) << replication_factor;
        kel_close(handle);
    }
}

// A copy holder that stops answering, as a stopped process does, fails no
// read of a live owner's entries: the copy gets a share of the time-out and
// the owner the rest, and the handle drops the silent node's arc, so that
// the reads after the first choose among copies that answered.
TEST(read_route, a_silent_copy_holder_is_asked_once_and_the_live_owner_answers) {
    testing::memory_ring ring(2, 2);
    testing::memory_node& live = ring.node(0);
    testing::memory_node& silent = ring.node(1);
    kel_handle_t handle = kel_open_tcp();
    // Kept to one second because the first read that meets the silent node waits for a share of
    // it.
    ASSERT_EQ(kel_set_option(handle, kel_o_operation_timeout, 1000), 0);
    ASSERT_EQ(kel_connect(handle, "127.0.0.1", live.port()), 0);
    // The writes teach the handle both arcs: the silent node is then the
    // other copy holder of every entry of the live one.
    std::vector<std::string> live_aliases;
    bool silent_known = false;
    // Which node owns an alias follows from its identifier, so the loop runs until both conditions
    // hold instead of for a fixed count: 20 entries of the live node to read, and at least one
    // write that made the handle meet the other node.
    for (int i = 0; live_aliases.size() < 20 || !silent_known; ++i) {
        const std::string alias = "entry " + std::to_string(i);
        ASSERT_EQ(kel_put(handle, alias.c_str(), "v", 1, 0), 0) << alias;
        if (&ring.owner_of(testing::id_of(alias)) == &live) {
            live_aliases.push_back(alias);
        } else {
            silent_known = true;
        }
    }

    // Frozen after the writes, which still needed its answers.
    silent.freeze();
    // Counts how often each status came, so a failure shows which statuses the reads met and how
    // many times; the one right outcome is 20 times 0.
    std::map<int, std::size_t> statuses;
    for (const std::string& alias : live_aliases) {
        char content[1];
        std::size_t size = sizeof content;
        ++statuses[kel_get(handle, alias.c_str(), content, &size)];
    }
    EXPECT_EQ(statuses, (std::map<int, std::size_t>{{0, live_aliases.size()}}));
    // One request and no more: the first read that chose the silent node was held there, and later
    // reads left it out. With an even choice between two holders, 20 reads would all miss it about
    // once in a million runs.
    EXPECT_EQ(silent.held(), 1);
    kel_close(handle);
}

TEST_F(round_trip_test, a_request_larger_than_a_frame_is_refused_before_it_is_sent) {
    // Random bytes do not compress; the carrier around a content adds less
    // than 4 KiB, and more than 64 bytes (its two identifiers alone).
    constexpr std::size_t max_frame_size = std::size_t{64} << 20;
    // One buffer serves the three cases, each sending only its first `size` bytes.
    const std::string content = random_bytes(max_frame_size + 1, 4);
    struct size_case {
        std::size_t size;
        kel_error_t status;
    };
    // The limit is 64 MiB, or 67108864 bytes, for the whole frame. With 4096 bytes to spare the
    // carrier fits; with 64 it does not, although the content alone would; the last content is too
    // large by itself.
    for (const auto& c : {size_case{max_frame_size - 4096, 0}, size_case{max_frame_size - 64, 24},
                          size_case{max_frame_size + 1, 24}}) {
        const std::string alias = "large " + std::to_string(c.size);
        const int carriers = node_.carriers();
        EXPECT_EQ(kel_update(handle_, alias.c_str(), content.data(), c.size, 0), c.status) << c.size;
        // The node's count of requests shows that a refused write was stopped in the handle: it
        // rises by 1 for the accepted size and by 0 for the others.
        EXPECT_EQ(node_.carriers() - carriers, c.status == 0 ? 1 : 0) << c.size;
    }
    // The connection stays usable.
    EXPECT_EQ(kel_put(handle_, "after", "v", 1, 0), 0);
}

// The states of iterators outlive their handle, so that a caller may close things in either order.
// Moving such an iterator fails with 28, while closing it still works.
TEST_F(round_trip_test, an_iterator_is_freed_after_its_handle_was_closed) {
    ASSERT_EQ(kel_put(handle_, "k", "v", 1, 0), 0);
    kel_const_iterator_t iterator{};
    ASSERT_EQ(kel_iterator_begin(handle_, &iterator), 0);
    kel_const_iterator_t copy;
    ASSERT_EQ(kel_iterator_copy(&iterator, &copy), 0);
    ASSERT_EQ(kel_close(handle_), 0);
    // Keeps TearDown from closing the same handle a second time.
    handle_ = nullptr;
    EXPECT_EQ(kel_iterator_next(&iterator), 28);
    EXPECT_EQ(kel_iterator_close(&iterator), 0);
    EXPECT_EQ(iterator.token, nullptr);
    EXPECT_EQ(kel_iterator_close(&iterator), 31);
    // The copy has a state of its own, which closing the original did not release, so it is closed
    // separately.
    EXPECT_EQ(kel_iterator_close(&copy), 0);
}

TEST(connection_failures, statuses) {
    // A port nobody listens on: bind one, note it, close it.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. Closing the acceptor before the connect below
    // leaves that port without a listener, so the attempt is refused.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    const unsigned short closed_port = probe.local_endpoint().port();
    probe.close();

    kel_handle_t handle = kel_open_tcp();
    ASSERT_NE(handle, nullptr);
    // The failures are told apart: 14 when nothing listens at the address, 5 when the name does
    // not resolve. After both the handle knows no node, and a write answers 27.
    EXPECT_EQ(kel_connect(handle, "127.0.0.1", closed_port), 14);
    EXPECT_EQ(kel_connect(handle, "no-such-host.invalid", 2836), 5);
    EXPECT_EQ(kel_put(handle, "k", "v", 1, 0), 27);

    // A node that takes requests and never answers.
    testing::fake_node silent([](const chord::chord_message&) -> std::optional<chord::chord_message> {
        // Longer than the time-out of 1000 set below, so the handle gives up, with 10, while the
        // node is still sitting on the request.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::nullopt;
    });
    ASSERT_EQ(kel_set_option(handle, kel_o_operation_timeout, 1000), 0);
    EXPECT_EQ(kel_connect(handle, "127.0.0.1", silent.port()), 10);
    kel_close(handle);
}

// Has a node answer the same removal with one error after another and checks the status a caller
// gets for each. Errors of different categories may share a status, as the two "not found" errors
// share 8.
TEST(status_mapping, node_errors_reach_the_caller_as_statuses) {
    struct mapping_case {
        boost::system::error_code error;
        kel_error_t status;
    };
    const std::vector<mapping_case> cases = {
        {make_error_code(kernel_error::not_found), 8},
        {make_error_code(kernel_error::already_exists), 9},
        {make_error_code(kernel_error::conflict), 26},
        {make_error_code(kernel_error::not_implemented), 17},
        {make_error_code(kernel_error::out_of_bounds), 25},
        {make_error_code(kernel_error::content_mismatch), 30},
        {make_error_code(kernel_error::internal_error), 2},
        {make_error_code(persistence_error::not_found), 8},
        {make_error_code(network_error::timed_out), 10},
        {make_error_code(network_error::invalid_protocol_version), 22},
        {make_error_code(serialization_error::unexpected_end), 19},
        {make_error_code(chord_error::topology_mismatch), 20},
    };
    // Tells the node which error to answer. It lives outside the lambda, which holds it by
    // reference and reads it when a request arrives, so the loop below can change the answer
    // without a new node.
    std::size_t next = 0;
    testing::fake_node node([&](const chord::chord_message& request) -> std::optional<chord::chord_message> {
        if (request.index() == 1) {
            // The lambda uses `node` inside its own initialiser, which works because it runs only
            // when a request comes in, after the node has been built. The arc names the node
            // itself in all three places, a ring of one, so any alias is sent here.
            const node_info self{id{3, 0, 0, 0}, node.endpoint()};
            return chord::chord_message(chord::arc{self, self, self});
        }
        if (request.index() == 2) return chord::chord_message(config::configuration{});
        // Requests other than the two that connecting needs get the error of the current case.
        return chord::chord_message(
            chord::chord_carrier_reply{node_info{}, 0, network::node_reply_error{cases[next].error}});
    });
    kel_handle_t handle = kel_open_tcp();
    ASSERT_EQ(kel_connect(handle, "127.0.0.1", node.port()), 0);
    for (next = 0; next < cases.size(); ++next) {
        EXPECT_EQ(kel_remove(handle, "k"), cases[next].status) << cases[next].error.message();
    }
    kel_close(handle);
}

// The callback is a plain function without a pointer to pass data through, so what it collects has
// to live at namespace scope. The mutex is there because it may be called from a thread other than
// the test's.
std::mutex logged_mutex;
std::vector<std::string> logged;  // guarded by logged_mutex

void remember(const char*, const kel_log_time_t*, std::uint32_t, std::uint32_t, const char* message,
              std::size_t size) {
    std::lock_guard lock(logged_mutex);
    // Built from the pointer and the size, so the message need not end with a zero.
    logged.emplace_back(message, size);
}

TEST(log_callback, receives_the_library_messages) {
    kel_handle_t handle = kel_open_tcp();
    ASSERT_EQ(kel_set_option(handle, kel_o_log_callback, &remember), 0);
    // Closed before the lock below is taken: closing logs a message, and `remember` needs the same
    // mutex to store it.
    kel_close(handle);
    bool destroyed = false;
    std::lock_guard lock(logged_mutex);
    // rfind with position 0 tests whether the line starts with the text. Other messages may have
    // been logged too, so a single match among them is enough.
    for (const auto& line : logged) destroyed |= line.rfind("destroyed handle", 0) == 0;
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace kel
