// The client library end to end: a program linked with the shared kel_api
// drives a real keld on a free loopback port through every family of the C
// interface. The node keeps a depot on disk, since only a stored node can be
// walked by iterators. Every wait is bounded and ends on an event (the
// start line, the process ending).
#include "api/kel_api.h"
#include "config/json/parser.hpp"
#include "config/json/value.hpp"
#include "core/id.hpp"
#include "core/testing/alias_id.hpp"
#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using kel::testing::id_of;
using kel::www::json::structure;
using kel::www::json::value;

// Bounds the whole wait for a connection in SetUp; each single attempt there is preceded by a
// pause of at most 100 ms, so a slow start gets many tries.
constexpr auto start_limit = std::chrono::seconds(60);
// Applies to the wait after SIGTERM in TearDown, so a node that hangs while stopping fails the
// test instead of blocking the run.
constexpr auto stop_limit = std::chrono::seconds(60);

// The explicit size keeps zero bytes inside the content. A null pointer gives the same empty
// string as a zero-length content, so a caller that must free the buffer tests the pointer itself.
std::string text_of(const void* bytes, std::size_t size) {
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
}

// Works on its own copy and sorts by `id_of` the alias, not by its text, because that is the order
// in which the iterators are expected to walk.
std::vector<std::string> by_identifier(std::vector<std::string> aliases) {
    std::sort(aliases.begin(), aliases.end(),
              [](const std::string& a, const std::string& b) { return id_of(a) < id_of(b); });
    return aliases;
}

// Comparing the names as a set ignores their order in the document, yet a missing member and an
// added one both show up as a difference.
std::set<std::string> keys_of(const value& object) {
    std::set<std::string> keys;
    for (const auto& member : object.get<structure>()) keys.insert(member.first);
    return keys;
}

// The reference leads into `object`, so the parsed document has to stay in a named variable for as
// long as the member is used.
const value& member(const value& object, const std::string& key) { return object.get<structure>().at(key); }

class kel_api_against_keld : public ::testing::Test {
protected:
    // The library's own threads and queues end with it, not at process exit.
    static void TearDownTestSuite() { EXPECT_EQ(kel_uninitialize_api(), kel_e_success); }

    // An ASSERT that fails here skips the test body, but TearDown still runs, which is why it
    // checks the handle and the process before using them.
    void SetUp() override {
        // The depot lies in the fixture's own temporary directory, so each test starts with an
        // empty node and may reuse aliases of another test.
        keld_ = std::make_unique<kel::testing::running_program>(
            KELD_PROGRAM, kel::testing::program_options{{"-a", endpoint(), "-r", (directory_.path() / "depot").string(),
                                                         "-o", "--log-level", "info", "--log-flush-interval", "1"},
                                                        "",
                                                        directory_.path().string(),
                                                        {},
                                                        {},
                                                        {}});
        handle_ = kel_open_tcp();
        ASSERT_NE(handle_, nullptr);
        // Up once it accepts a connection (its log to a file is buffered).
        const auto deadline = std::chrono::steady_clock::now() + start_limit;
        // Starts as something other than success so that the loop is entered; the value is
        // reported below if the deadline passes before the first attempt.
        kel_error_t connected = kel_e_uninitialized;
        // The wait for the stop line does two jobs: it paces the attempts, and it ends the loop
        // early when the daemon reports that it has stopped. It comes before the attempt, so the
        // first connection is tried after up to 100 ms.
        while (connected != kel_e_success && std::chrono::steady_clock::now() < deadline &&
               !keld_->wait_for_output("keldaran daemon has stopped", std::chrono::milliseconds(100))) {
            connected = kel_connect(handle_, "127.0.0.1", port_);
        }
        ASSERT_EQ(connected, kel_e_success) << keld_->standard_output() << keld_->standard_error();
    }

    void TearDown() override {
        // The client lets go of the node before the node is told to stop, so closing the handle is
        // checked against a node that is still running.
        if (handle_ != nullptr) {
            EXPECT_EQ(kel_close(handle_), kel_e_success);
        }
        if (!keld_) return;
        keld_->send_signal(SIGTERM);
        // A clean end means exit code 0 within the limit: the node has to act on SIGTERM and
        // finish, since a process killed by the signal would not exit normally.
        const kel::testing::program_result ended = keld_->wait(stop_limit);
        EXPECT_FALSE(ended.timed_out);
        EXPECT_EQ(ended.exit_code, 0) << ended.standard_error;
    }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    // Built anew for each call because the calls take a pointer to it. The host is a string
    // literal, so the pointer in the returned copy stays valid.
    kel_remote_node_t node() const { return kel_remote_node_t{"127.0.0.1", port_, kel_e_uninitialized}; }

    // An expiry of 0 means none rather than a moment in 1970: entries put with it stay readable,
    // while a time in the past makes an entry vanish. The content is sent without a terminating
    // zero.
    kel_error_t put(const std::string& alias, const std::string& content, std::time_t expiry = 0) {
        return kel_put(handle_, alias.c_str(), content.data(), content.size(), expiry);
    }

    // The content stored under `alias`, empty when the read fails.
    std::string get(const std::string& alias, kel_error_t expected = kel_e_success) {
        const void* content = nullptr;
        std::size_t size = 0;
        // The status is checked here, so a test that expects a failure can call this for the check
        // alone and ignore the returned text.
        EXPECT_EQ(kel_get_buffer(handle_, alias.c_str(), &content, &size), expected) << alias;
        // Copied before the buffer goes back to the library, since the bytes may not be read after
        // that.
        const std::string text = text_of(content, size);
        if (content != nullptr) kel_free_buffer(handle_, content);
        return text;
    }

    // Every alias of the cluster in walk order, and the walk's final status.
    std::vector<std::string> walk(bool forward, kel_error_t& ended) {
        // Beginning already stands on the first entry, so its alias is taken before the first
        // step. With five entries, the begin and four steps succeed and the fifth step ends the
        // walk with `kel_e_not_found`, leaving five aliases.
        std::vector<std::string> aliases;
        kel_const_iterator_t it{};
        ended = forward ? kel_iterator_begin(handle_, &it) : kel_iterator_rbegin(handle_, &it);
        // The bound keeps a walk that goes round for ever from hanging the test: it stops after
        // 1000 entries with `ended` still at success, which the callers' check for
        // `kel_e_not_found` rejects.
        for (std::size_t step = 0; ended == kel_e_success && step < 1000; ++step) {
            aliases.emplace_back(it.alias);
            ended = forward ? kel_iterator_next(&it) : kel_iterator_previous(&it);
        }
        // The token tells whether there is an iterator to close; the status cannot, because a walk
        // that reached its end also finishes with an error code.
        if (it.token != nullptr) {
            EXPECT_EQ(kel_iterator_close(&it), kel_e_success);
        }
        return aliases;
    }

    // The parsed document a node call hands out, checking its size.
    template <typename Call>
    value document(Call call) {
        // `Call` is one of the node functions of the C interface, which share the parameters
        // handle, node, text and size, so one helper serves them.
        kel_remote_node_t target = node();
        const char* text = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(call(handle_, &target, &text, &size), kel_e_success);
        value parsed;
        // Leaves before the length is taken, which a null pointer would not survive.
        if (text == nullptr) return parsed;
        EXPECT_EQ(size, std::char_traits<char>::length(text) + 1) << "the size counts the terminating zero";
        // The terminating zero is no part of the JSON text and is left out: a document of 7
        // characters arrives with size 8 and the parser gets 7. The parser returns something that
        // tests true when it fails.
        EXPECT_FALSE(kel::www::json::parse(std::string_view(text, size - 1), parsed)) << text;
        kel_free_buffer(handle_, text);
        return parsed;
    }

    // Declared before the process so that it is destroyed after it: the node's depot and working
    // directory are in here.
    kel::testing::scoped_test_directory directory_;
    std::uint16_t port_ = kel::testing::free_port();
    std::unique_ptr<kel::testing::running_program> keld_;
    kel_handle_t handle_ = nullptr;
};

TEST_F(kel_api_against_keld, single_entry_operations_and_expiry) {
    EXPECT_EQ(put("e2e/entry", "one"), kel_e_success);
    // A put does not overwrite: the second one is refused and the read below still finds "one".
    EXPECT_EQ(put("e2e/entry", "again"), kel_e_already_exists);
    char buffer[16];
    // Goes in as the capacity of the buffer, 16, and comes back as the length of the content, 3.
    // The buffer gets no terminating zero that the check could rely on, hence the explicit length.
    std::size_t size = sizeof buffer;
    ASSERT_EQ(kel_get(handle_, "e2e/entry", buffer, &size), kel_e_success);
    EXPECT_EQ(std::string(buffer, size), "one");
    EXPECT_EQ(kel_update(handle_, "e2e/entry", "two", 3, 0), kel_e_success);
    EXPECT_EQ(get("e2e/entry"), "two");
    EXPECT_EQ(kel_remove(handle_, "e2e/entry"), kel_e_success);
    get("e2e/entry", kel_e_not_found);

        ASSERT_EQ(put("e2e/cas", "old"), kel_e_success);
    const void* previous = nullptr;
    std::size_t previous_size = 0;
    // A comparand that differs swaps nothing; the node answers with the
    // content it compared with.
    kel_compare_and_swap(handle_, "e2e/cas", "new", 3, "bad", 3, 0, &previous, &previous_size);
    EXPECT_EQ(text_of(previous, previous_size), "old");
    // The buffer belongs to the caller even after a swap that was refused.
    if (previous != nullptr) kel_free_buffer(handle_, previous);
    EXPECT_EQ(get("e2e/cas"), "old");
    // Cleared because the pointer was just freed; otherwise a call that hands out nothing would
    // lead to a second free.
    previous = nullptr;
    EXPECT_EQ(kel_compare_and_swap(handle_, "e2e/cas", "new", 3, "old", 3, 0, &previous, &previous_size),
              kel_e_success);
    EXPECT_EQ(text_of(previous, previous_size), "old");
    if (previous != nullptr) kel_free_buffer(handle_, previous);
    EXPECT_EQ(get("e2e/cas"), "new");

    // Expiry times in whole seconds; one in the past removes the entry.
    const std::time_t now = std::time(nullptr);
    ASSERT_EQ(put("e2e/expiring", "soon", now + 3600), kel_e_success);
    std::time_t expiry = 0;
    EXPECT_EQ(kel_get_expiry_time(handle_, "e2e/expiring", &expiry), kel_e_success);
    EXPECT_EQ(expiry, now + 3600);
    EXPECT_EQ(kel_expires_from_now(handle_, "e2e/expiring", 7200), kel_e_success);
    EXPECT_EQ(kel_get_expiry_time(handle_, "e2e/expiring", &expiry), kel_e_success);
    // The new expiry counts from the moment of the call, which lies between `now` and the clock
    // read in the next check. If `now` is 1000 and that clock shows 1001, 8200 and 8201 are both
    // right.
    EXPECT_GE(expiry, now + 7200);
    EXPECT_LE(expiry, std::time(nullptr) + 7200);
    EXPECT_EQ(kel_expires_at(handle_, "e2e/expiring", now - 10), kel_e_success);
    get("e2e/expiring", kel_e_not_found);
    // Storing an entry that has already expired is no error; it just cannot be read afterwards.
    EXPECT_EQ(put("e2e/stale", "never seen", now - 10), kel_e_success);
    get("e2e/stale", kel_e_not_found);
}

TEST_F(kel_api_against_keld, prefix_queries_and_iterator_walks) {
    // Stored out of order and with two aliases outside the prefix, so that neither the sorting nor
    // the filtering can pass by chance.
    const std::vector<std::string> aliases{"e2e/p/b", "e2e/p/a", "e2e/q", "other", "e2e/p/c"};
    for (const auto& alias : aliases) ASSERT_EQ(put(alias, "content of " + alias), kel_e_success);

    const char** results = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(kel_prefix_get(handle_, "e2e/p/", &results, &count), kel_e_success);
    EXPECT_EQ(std::vector<std::string>(results, results + count),
              (std::vector<std::string>{"e2e/p/a", "e2e/p/b", "e2e/p/c"}));
    kel_free_results(handle_, results, count);
    // Cleared so that the null check after the two failing queries tests what they left there, not
    // the pointer just freed.
    results = nullptr;
    // Two characters are refused before any search, whereas the three of "zzz" are accepted and
    // simply match nothing.
    EXPECT_EQ(kel_prefix_get(handle_, "e2", &results, &count), kel_e_prefix_too_short);
    EXPECT_EQ(kel_prefix_get(handle_, "zzz", &results, &count), kel_e_not_found);
    EXPECT_EQ(results, nullptr);

    // A single node walks its entries in identifier order, each once.
    kel_error_t ended = kel_e_uninitialized;
    // Comparing whole vectors checks order, completeness and duplicates at once.
    EXPECT_EQ(walk(true, ended), by_identifier(aliases));
    EXPECT_EQ(ended, kel_e_not_found);
    std::vector<std::string> backwards = by_identifier(aliases);
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(walk(false, ended), backwards);
    EXPECT_EQ(ended, kel_e_not_found);

    EXPECT_EQ(kel_remove_all(handle_), kel_e_success);
    // On an empty node the begin itself answers `kel_e_not_found`, so the walk ends without a
    // step, in either direction.
    EXPECT_TRUE(walk(true, ended).empty());
    EXPECT_EQ(ended, kel_e_not_found);
    EXPECT_TRUE(walk(false, ended).empty());
    EXPECT_EQ(ended, kel_e_not_found);
    get("e2e/q", kel_e_not_found);
}

TEST_F(kel_api_against_keld, batch_mixing_every_operation_type) {
    // "b/missing" and "b/put" are left out on purpose: the batch needs the first to be absent and
    // creates the second.
    for (const char* alias : {"b/get", "b/update", "b/remove", "b/cas", "b/get_update", "b/get_remove", "b/remove_if"}) {
        ASSERT_EQ(put(alias, "was"), kel_e_success);
    }
    // One operation with its expected outcome. A null `content` or `comparand` means that the
    // operation's field keeps the value set by `kel_init_operations`.
    struct step {
        kel_operation_type_t type;
        const char* alias;
        const char* content;
        const char* comparand;
        kel_error_t error;
        const char* result;  // null: none handed out
    };
    // The steps do not depend on their order in the batch: "b/get" is the one alias used twice,
    // and its put is refused, so the get sees "was" either way.
    const std::vector<step> steps{
        {kel_op_get, "b/get", nullptr, nullptr, kel_e_success, "was"},
        {kel_op_get, "b/missing", nullptr, nullptr, kel_e_not_found, nullptr},
        {kel_op_put, "b/put", "new", nullptr, kel_e_success, nullptr},
        {kel_op_put, "b/get", "new", nullptr, kel_e_already_exists, nullptr},
        {kel_op_update, "b/update", "new", nullptr, kel_e_success, nullptr},
        {kel_op_remove, "b/remove", nullptr, nullptr, kel_e_success, nullptr},
        {kel_op_cas, "b/cas", "new", "was", kel_e_success, "was"},
        {kel_op_get_update, "b/get_update", "new", nullptr, kel_e_success, "was"},
        {kel_op_get_remove, "b/get_remove", nullptr, nullptr, kel_e_success, "was"},
        {kel_op_remove_if, "b/remove_if", nullptr, "other", kel_e_content_mismatch, nullptr},
    };
    std::vector<kel_operation_t> operations(steps.size());
    // Has to come before the fields are filled in, because the loop sets just those that a step
    // needs.
    ASSERT_EQ(kel_init_operations(operations.data(), operations.size()), kel_e_success);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        operations[i].type = steps[i].type;
        operations[i].alias = steps[i].alias;
        if (steps[i].content != nullptr) {
            operations[i].content = steps[i].content;
            operations[i].content_size = std::char_traits<char>::length(steps[i].content);
        }
        if (steps[i].comparand != nullptr) {
            operations[i].comparand = steps[i].comparand;
            operations[i].comparand_size = std::char_traits<char>::length(steps[i].comparand);
        }
    }

    // The return value counts the operations that succeeded: of the ten, the missing get, the put
    // on an existing alias and the mismatched removal fail, which leaves 7.
    EXPECT_EQ(kel_run_batch(handle_, operations.data(), operations.size()), 7u);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].alias);
        EXPECT_EQ(operations[i].error, steps[i].error);
        if (steps[i].result != nullptr) {
            EXPECT_EQ(text_of(operations[i].result, operations[i].result_size), steps[i].result);
        }
    }
    // Releases the results handed out by the batch, so it follows the comparisons that read them.
    kel_free_operations(handle_, operations.data(), operations.size());

    // Reads the entries back one by one, since a status alone would not show what was stored:
    // "b/get_update" handed out "was" but must now hold "new", and the refused removal must have
    // left "b/remove_if" as it was.
    EXPECT_EQ(get("b/put"), "new");
    EXPECT_EQ(get("b/update"), "new");
    EXPECT_EQ(get("b/cas"), "new");
    EXPECT_EQ(get("b/get_update"), "new");
    EXPECT_EQ(get("b/remove_if"), "was");
    get("b/remove", kel_e_not_found);
    get("b/get_remove", kel_e_not_found);
}

TEST_F(kel_api_against_keld, node_documents_parse_with_their_member_sets) {
    const value status = document(kel_node_status);
    // The sets must match exactly, so a member added to the node's status has to be added here
    // too.
    EXPECT_EQ(keys_of(status),
              (std::set<std::string>{"memory", "cpu_times", "disk_usage", "network", "node_id", "operating_system",
                                     "hardware_concurrency", "timestamp", "startup", "engine_version",
                                     "engine_build_date", "entries", "operations", "overall"}));
    EXPECT_EQ(keys_of(member(status, "operations")),
              (std::set<std::string>{"find", "find_remove", "put", "update", "find_update", "compare_and_swap",
                                     "remove", "remove_if", "remove_all"}));
    EXPECT_EQ(keys_of(member(status, "overall")),
              (std::set<std::string>{"count", "successes", "failures", "pageins", "evictions", "in_bytes",
                                     "out_bytes"}));
    // The port was picked for this test, so a match shows that the document describes the node
    // that was asked.
    EXPECT_EQ(member(member(status, "network"), "listening_port"), value(static_cast<std::int64_t>(port_)));

    const value configuration = document(kel_node_config);
    EXPECT_EQ(keys_of(configuration), (std::set<std::string>{"global", "local"}));

    // Alone on the ring, the node is its own predecessor and successor.
    const value topology = document(kel_node_topology);
    EXPECT_EQ(keys_of(topology), (std::set<std::string>{"predecessor", "center", "successor"}));
    const value& center = member(topology, "center");
    EXPECT_EQ(keys_of(center), (std::set<std::string>{"reference", "endpoint"}));
    EXPECT_EQ(member(member(topology, "predecessor"), "reference"), member(center, "reference"));
    EXPECT_EQ(member(member(topology, "successor"), "reference"), member(center, "reference"));
}

}  // namespace
