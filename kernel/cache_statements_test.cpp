// Every key-value statement through the kernel gate, on both persistence
// flavours: one scenario table per family, each row a request against the
// node and the reply it must get.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;

using testing::t0;

// The one key that all the tables send their requests to, so a row acts on whatever the rows
// before it left there. Prefix rows look it up by its first bytes, "alp".
const std::string alpha = "alpha";
// Request bytes are views: every text below is a literal, which outlives them.
slice literal(const char* s) { return slice(s, std::strlen(s)); }

// ok stands for a reply that carries no content, which is why a get can expect it when the request
// asks for no content back.
enum class answer { ok, content, error };

// Only the field that belongs to kind is looked at; the other keeps its empty default.
struct expect {
    answer kind;
    std::string content;              // for answer::content; empty: not compared
    boost::system::error_code error;  // for answer::error
};
expect ok() { return {answer::ok, "", {}}; }
// Called without an argument it checks only that a content reply came. The metadata and prefix
// rows use it so, as their reply bytes are not the stored text.
expect content_of(std::string c = "") { return {answer::content, std::move(c), {}}; }
expect error_of(boost::system::error_code e) { return {answer::error, "", e}; }

// One row of a table. The request is held as a function and built only when its row runs, and now
// is the time the node is told, so expiry is tested by choosing numbers instead of waiting.
struct step {
    step(const char* what_, std::function<node_message()> request_, std::uint64_t now_, expect expected_,
         std::uint64_t flags_ = 0)
        : what(what_), request(std::move(request_)), now(now_), expected(std::move(expected_)), flags(flags_) {}
    const char* what;
    std::function<node_message()> request;
    std::uint64_t now;
    expect expected;
    std::uint64_t flags;
};

// An expiry is an absolute time on the same scale as a step's now, and 0 means that the entry does
// not expire. A put is refused with already_exists over a live entry but succeeds over an expired
// or removed one.
node_message put_of(const char* content, std::uint64_t expiry = 0) {
    return network::node_request_put{alias_bytes(alpha), literal(content), expiry};
}
node_message update_of(const char* content, std::uint64_t expiry = 0) {
    return network::node_request_update{alias_bytes(alpha), literal(content), expiry};
}
// Size 0 reads to the end and a size beyond the end is cut short: on "hello", (1, 3) gives "ell",
// (4, 0) gives "o" and (3, 100) gives "lo". An offset equal to the length, 5, is already out of
// bounds.
node_message get(std::uint64_t offset = 0, std::uint64_t size = 0) { return network::node_request_get{offset, size}; }
// The reply carries the content that was replaced, so a row expects the old text and a later get
// shows the new one.
node_message get_update(const char* content, std::uint64_t expiry = 0) {
    return network::node_request_get_update{literal(content), expiry};
}
// The new content comes first and the comparand second. The reply holds the content found before
// the swap whether or not it matched, so only a following read tells the two outcomes apart.
node_message cas(const char* content, const char* comparand, std::uint64_t expiry = 0) {
    return network::node_request_compare_and_swap{literal(content), literal(comparand), expiry};
}

// Together with generic this gives the two error categories that the rows expect. Error codes
// compare by category as well as value, so a generic code cannot pass for a kernel code of the
// same number.
boost::system::error_code kernel_code(kernel_error e) { return make_error_code(e); }
boost::system::error_code generic(boost::system::errc::errc_t e) { return boost::system::errc::make_error_code(e); }

// googletest constructs a new fixture for each test, so every table starts with its own harness
// and no entries from another table. Within a table the harness is shared by the rows, which makes
// their order part of the scenario.
template <typename P>
class cache_statements : public ::testing::Test {
protected:
    // Sends the rows in order and checks each reply. The trace puts the row's label into a failure
    // message, as all rows fail at the same source lines. A wrong reply kind in a content or error
    // row ends the table, while a wrong ok row or a wrong value lets it go on.
    void run(const std::vector<step>& steps) {
        for (const step& s : steps) {
            SCOPED_TRACE(s.what);
            std::string content;
            const node_message reply = harness.request(alpha, s.request(), s.now, s.flags, &content);
            switch (s.expected.kind) {
            case answer::ok:
                EXPECT_TRUE(std::holds_alternative<network::node_reply_ok>(reply)) << reply.index();
                break;
            case answer::content:
                // Fatal, but it returns from run only: statements that follow the run call in the
                // test body still execute.
                ASSERT_TRUE(std::holds_alternative<network::node_reply_content>(reply)) << reply.index();
                // An empty expected text means "any content", so a row cannot assert that a
                // reply's content is empty.
                if (!s.expected.content.empty()) {
                    EXPECT_EQ(content, s.expected.content);
                }
                break;
            case answer::error:
                // Must be fatal, because std::get on the next line throws when the reply is
                // another alternative.
                ASSERT_TRUE(std::holds_alternative<network::node_reply_error>(reply)) << reply.index();
                EXPECT_EQ(std::get<network::node_reply_error>(reply).error, s.expected.error);
                break;
            }
        }
    }

    testing::kernel_harness<P> harness;
};

using flavours = ::testing::Types<persistence::none, persistence::key_value>;
// Compiles and runs each table once per flavour, so a row has to hold both with and without a
// store behind the cache.
TYPED_TEST_SUITE(cache_statements, flavours);

// The content goes from "hello" to "world", "swapped" and "upd", and is then removed. The
// comparand "worl" is a prefix of "world", so a comparison that ignored the length would wrongly
// swap. The last swap gives an expiry equal to now: it matches and returns "upd", yet leaves no
// entry behind.
TYPED_TEST(cache_statements, reads_and_writes) {
    this->run({
        {"get of a missing entry", [] { return get(); }, t0, error_of(kernel_code(kernel_error::not_found))},
        {"put", [] { return put_of("hello"); }, t0, ok()},
        {"put of an existing entry", [] { return put_of("world"); }, t0, error_of(kernel_code(kernel_error::already_exists))},
        {"whole read", [] { return get(); }, t0, content_of("hello")},
        {"window", [] { return get(1, 3); }, t0, content_of("ell")},
        {"offset at the length", [] { return get(5, 0); }, t0, error_of(kernel_code(kernel_error::out_of_bounds))},
        {"last byte", [] { return get(4, 0); }, t0, content_of("o")},
        {"size past the end", [] { return get(3, 100); }, t0, content_of("lo")},
        {"get with metadata", [] { return network::node_request_get_with_metadata{}; }, t0, content_of()},
        {"get metadata", [] { return network::node_request_get_metadata{}; }, t0, content_of()},
        {"find_update returns the previous content", [] { return get_update("world"); }, t0, content_of("hello")},
        {"read after find_update", [] { return get(); }, t0, content_of("world")},
        {"cas that does not match", [] { return cas("x", "nope"); }, t0, content_of("world")},
        {"cas comparand differing in length only", [] { return cas("x", "worl"); }, t0, content_of("world")},
        {"cas that matches", [] { return cas("swapped", "world"); }, t0, content_of("world")},
        {"read after the swap", [] { return get(); }, t0, content_of("swapped")},
        {"cas with empty content", [] { return cas("", "swapped"); }, t0, error_of(generic(boost::system::errc::invalid_argument))},
        {"cas with empty comparand", [] { return cas("x", ""); }, t0, error_of(generic(boost::system::errc::invalid_argument))},
        {"find_update with empty content", [] { return get_update(""); }, t0, error_of(generic(boost::system::errc::invalid_argument))},
        {"update replaces", [] { return update_of("upd"); }, t0, ok()},
        {"read after update", [] { return get(); }, t0, content_of("upd")},
        {"no content reply (flag 0x4)", [] { return get(); }, t0, ok(), 0x4},
        {"cas that matches with an expiry already past", [] { return cas("gone", "upd", t0); }, t0, content_of("upd")},
        {"removed by that swap", [] { return get(); }, t0, error_of(kernel_code(kernel_error::not_found))},
    });
}

// An entry expires at its expiry time, not after it: with t0 + 10 it is read at t0 + 9 and absent
// at t0 + 10. Time 0 switches the expiry check off, so a read at 0 tells an entry that is merely
// expired from one that was removed. The metadata request at t0 + 10 leaves the entry in place and
// the read at 0 still finds it; the get at t0 + 10 removes it, and the next read at 0 fails. These
// rows must therefore keep their order.
TYPED_TEST(cache_statements, expiry) {
    this->run({
        {"put expiring at t0 + 10", [] { return put_of("hello", t0 + 10); }, t0, ok()},
        {"read before expiry", [] { return get(); }, t0 + 9, content_of("hello")},
        {"metadata at the expiry time", [] { return network::node_request_get_metadata{}; }, t0 + 10,
         error_of(kernel_code(kernel_error::not_found))},
        {"time 0 expires nothing", [] { return get(); }, 0, content_of("hello")},
        {"read at the expiry time", [] { return get(); }, t0 + 10, error_of(kernel_code(kernel_error::not_found))},
        {"gone afterwards", [] { return get(); }, 0, error_of(kernel_code(kernel_error::not_found))},
        {"put of an already expired entry succeeds", [] { return put_of("old", t0 + 20); }, t0 + 20, ok()},
        {"and stores nothing", [] { return get(); }, 0, error_of(kernel_code(kernel_error::not_found))},
        {"put", [] { return put_of("again", t0 + 100); }, t0 + 30, ok()},
        {"expires_at moves the expiry", [] { return network::node_request_expires_at{t0 + 200}; }, t0 + 30, ok()},
        {"alive past the first expiry", [] { return get(); }, t0 + 150, content_of("again")},
        {"expires_at 0 removes the expiry", [] { return network::node_request_expires_at{0}; }, t0 + 150, ok()},
        {"alive past the second expiry", [] { return get(); }, t0 + 300, content_of("again")},
        {"expires_at now removes the entry", [] { return network::node_request_expires_at{t0 + 300}; }, t0 + 300,
         ok()},
        {"removed by expires_at", [] { return get(); }, 0, error_of(kernel_code(kernel_error::not_found))},
        {"expires_at of a missing entry", [] { return network::node_request_expires_at{1}; }, t0, error_of(kernel_code(kernel_error::not_found))},
        {"put expiring at t0 + 400", [] { return put_of("x", t0 + 400); }, t0, ok()},
        {"put over an expired entry replaces it", [] { return put_of("y"); }, t0 + 400, ok()},
        {"the replacement", [] { return get(); }, t0 + 500, content_of("y")},
        {"update with a past expiry", [] { return update_of("v", t0 + 500); }, t0 + 500, ok()},
        {"removes the entry", [] { return get(); }, 0, error_of(kernel_code(kernel_error::not_found))},
        {"put again", [] { return put_of("y"); }, t0 + 500, ok()},
        {"find_update with a past expiry returns the content", [] { return get_update("z", t0); }, t0 + 500,
         content_of("y")},
        {"and leaves no entry", [] { return get(); }, 0, error_of(kernel_code(kernel_error::not_found))},
    });
}

// Each way of removing is followed by a read or a prefix lookup, since the alias has to leave the
// index along with the entry. Prefixes need at least 3 bytes, so "al" is refused before any
// matching. Removing an expired entry answers not_found although the entry does go away, and
// remove_if does so even when its comparand matches, because expiry is settled before contents are
// compared.
TYPED_TEST(cache_statements, removals_and_prefixes) {
    this->run({
        {"remove of a missing entry", [] { return network::node_request_remove{}; }, t0,
         error_of(kernel_code(kernel_error::not_found))},
        {"put", [] { return put_of("again"); }, t0, ok()},
        {"prefix of 2 bytes", [] { return network::node_request_prefix_get{slice("al", 2)}; }, t0,
         error_of(kernel_code(kernel_error::prefix_too_short))},
        {"prefix that matches", [] { return network::node_request_prefix_get{slice("alp", 3)}; }, t0, content_of()},
        {"prefix that matches nothing", [] { return network::node_request_prefix_get{slice("zzz", 3)}; }, t0,
         error_of(kernel_code(kernel_error::not_found))},
        {"remove_if that differs", [] { return network::node_request_remove_if{literal("nope")}; }, t0,
         error_of(kernel_code(kernel_error::content_mismatch))},
        {"remove_if that matches", [] { return network::node_request_remove_if{literal("again")}; }, t0, ok()},
        {"alias left the index", [] { return network::node_request_prefix_get{slice("alp", 3)}; }, t0,
         error_of(kernel_code(kernel_error::not_found))},
        {"put", [] { return put_of("p"); }, t0, ok()},
        {"get_remove returns the content", [] { return network::node_request_get_remove{}; }, t0, content_of("p")},
        {"get_remove takes the alias out too", [] { return network::node_request_prefix_get{slice("alp", 3)}; }, t0,
         error_of(kernel_code(kernel_error::not_found))},
        {"get_remove of a missing entry", [] { return network::node_request_get_remove{}; }, t0,
         error_of(kernel_code(kernel_error::not_found))},
        {"put expiring at t0", [] { return put_of("q", t0 + 1); }, t0, ok()},
        {"remove of an expired entry", [] { return network::node_request_remove{}; }, t0 + 1,
         error_of(kernel_code(kernel_error::not_found))},
        {"which is gone", [] { return get(); }, 0, error_of(kernel_code(kernel_error::not_found))},
        {"put expiring at t0 + 2", [] { return put_of("s", t0 + 2); }, t0, ok()},
        {"remove_if of an expired entry that matches", [] { return network::node_request_remove_if{literal("s")}; },
         t0 + 2, error_of(kernel_code(kernel_error::not_found))},
        {"which is gone too", [] { return get(); }, 0, error_of(kernel_code(kernel_error::not_found))},
        {"put", [] { return put_of("r"); }, t0, ok()},
        {"remove_all", [] { return network::node_request_remove_all{}; }, t0, ok()},
        {"nothing left", [] { return get(); }, t0, error_of(kernel_code(kernel_error::not_found))},
    });
}

// Every request names alpha's identifier: an update that creates the entry
// must bring alpha's alias, with its zero; one that replaces it keeps it.
TYPED_TEST(cache_statements, an_update_that_creates_an_entry_brings_the_alias_of_its_key) {
    // The size is passed explicitly because literal stops before the terminating zero, which
    // belongs to the alias here: "alpha" with 6 includes it and with 5 does not. Capturing by
    // value copies the pointers, so the returned function stays usable after this call ends.
    const auto update_as = [](const char* alias, std::size_t size, const char* content) {
        return [=] { return node_message(network::node_request_update{slice(alias, size), literal(content), 0}); };
    };
    const expect refused = error_of(generic(boost::system::errc::invalid_argument));
    const expect absent = error_of(kernel_code(kernel_error::not_found));
    // The lookups of "sha" show that a refused update indexes nothing and that a replacing one
    // leaves the alias as it was. After the remove, the record left behind counts as no entry, so
    // the update must bring the right alias again, just as at the start.
    this->run({
        {"update creating it under another alias", update_as("shared", 7, "x"), t0, refused},
        {"update creating it with the alias without its zero", update_as("alpha", 5, "x"), t0, refused},
        {"nothing was stored", [] { return get(); }, t0, absent},
        {"nor indexed", [] { return network::node_request_prefix_get{slice("sha", 3)}; }, t0, absent},
        {"update creating it", update_as("alpha", 6, "created"), t0, ok()},
        {"update replacing it under another alias", update_as("shared", 7, "replaced"), t0, ok()},
        {"read", [] { return get(); }, t0, content_of("replaced")},
        {"the alias kept", [] { return network::node_request_prefix_get{slice("alp", 3)}; }, t0, content_of()},
        {"no other", [] { return network::node_request_prefix_get{slice("sha", 3)}; }, t0, absent},
        {"remove", [] { return network::node_request_remove{}; }, t0, ok()},
        {"update over its removal under another alias", update_as("shared", 7, "x"), t0, refused},
        {"update over its removal", update_as("alpha", 6, "back"), t0, ok()},
        {"read again", [] { return get(); }, t0, content_of("back")},
    });
}

// With a store, the read has to load the content that the put did not keep. Without one there is
// nothing to load from, so reading "nr" back means that the content stayed in memory despite the
// flag.
TYPED_TEST(cache_statements, non_resident_store_reads_back) {
    this->run({
        {"put without keeping the content (flag 0x10)", [] { return put_of("nr"); }, t0, ok(), 0x10},
        {"read", [] { return get(); }, t0, content_of("nr")},
    });
    // Checked after the read, because loading makes the content resident again; both flavours then
    // count one.
    EXPECT_EQ(this->harness.cache().resident_count(), 1u);
}

}  // namespace
}  // namespace kel::kernel
