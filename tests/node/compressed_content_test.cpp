// Contents the library sends compressed, through a node assembled in process
// on both persistence flavours: every reading request (iterators included)
// hands back the bytes that were put, whatever they look like, and a
// comparison matches only the content as it was put (same bytes and same
// compression mark).
#include "api/kel_api.h"

#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "tests/node/testing/assembled_node.hpp"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel {
namespace {

// Repeats a 22-byte phrase whose digit follows the length so far (0 at length 0, 1 at 22, 2 at
// 44), then cuts the overshoot to give exactly `size` bytes.
std::string compressible(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "the quick brown fox " + std::to_string(text.size() % 7) + " ";
    text.resize(size);
    return text;
}

// An xorshift generator with a fixed start gives the same noise on every run, so a failure can be
// repeated. The start must not be zero, as the shifts and xors would then yield zeros for ever.
// Only the low byte of each state is kept.
std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    return bytes;
}

std::string snappy_of(const std::string& text) {
    std::string out;
    snappy::Compress(text.data(), text.size(), &out);
    return out;
}

struct content_case {
    const char* name;
    std::string bytes;
};

// The last two cases are valid snappy streams before the library sees them. A reader that judged
// by the look of the bytes, not by the mark, would unpack them and return something else. The
// first of them is far shorter than its 4000-byte source; the second stays around 3000 bytes
// because noise does not shrink.
std::vector<content_case> content_cases() {
    return {
        {"compressible 1499 bytes", compressible(1499)},
        {"compressible 1500 bytes", compressible(1500)},
        {"compressible 4000 bytes", compressible(4000)},
        {"incompressible 4000 bytes", incompressible(4000)},
        {"small valid snappy", snappy_of(compressible(4000))},
        {"large valid snappy", snappy_of(incompressible(3000))},
    };
}

// Starting and stopping are methods of their own, so that a test can replace the node while the
// directory and configuration stay. The derived tests reach the members through `this->` because
// the base class depends on the template parameter.
template <typename Persistence>
class compressed_content_test : public ::testing::Test {
protected:
    compressed_content_test() { start(); }
    ~compressed_content_test() override { stop(); }

    // The ASSERT macros return from the function they stand in, which a constructor does not
    // permit; hence this void method. The port is asked of the new node each time, so a restart
    // need not get the same one.
    void start() {
        node.emplace(configuration);
        handle = kel_open_tcp();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(kel_connect(handle, "127.0.0.1", node->endpoint().port()), 0);
    }

    // The node must be destroyed here, not just left idle, so that the old store is closed before
    // start() opens the same path again.
    void stop() {
        kel_close(handle);
        handle = nullptr;
        node.reset();
    }

    // Any failing status gives "<missing>", not just an absent entry. The bytes are copied out
    // before the library's buffer is freed.
    std::string get(const char* alias) {
        const void* content = nullptr;
        std::size_t size = 0;
        if (kel_get_buffer(handle, alias, &content, &size) != 0) return "<missing>";
        std::string text(static_cast<const char*>(content), size);
        kel_free_buffer(handle, content);
        return text;
    }

    testing::scoped_test_directory directory;
    const config::configuration configuration = testing::loopback_configuration(directory.path() / "db");
    std::optional<testing::assembled_node<Persistence>> node;
    kel_handle_t handle = nullptr;
};

using persistence_flavours = ::testing::Types<persistence::key_value, persistence::none>;
TYPED_TEST_SUITE(compressed_content_test, persistence_flavours);

// All cases share the alias "entry", and each pass ends by removing it. That keeps the next
// kel_put from meeting an existing entry and leaves the iterator a single entry to find.
TYPED_TEST(compressed_content_test, every_read_returns_the_bytes_put) {
    for (const content_case& c : content_cases()) {
        SCOPED_TRACE(c.name);
        const std::string& bytes = c.bytes;
        // The case name at the end makes this content differ from `bytes` and from the one used in
        // the other passes.
        const std::string other = compressible(2000) + c.name;
        ASSERT_EQ(kel_put(this->handle, "entry", bytes.data(), bytes.size(), 0), 0);
        EXPECT_EQ(this->get("entry"), bytes);
        kel_const_iterator_t iterator;
        ASSERT_EQ(kel_iterator_begin(this->handle, &iterator), 0);
        EXPECT_EQ(std::string(static_cast<const char*>(iterator.content), iterator.content_size), bytes);
        EXPECT_EQ(kel_iterator_close(&iterator), 0);

        std::vector<char> copy(bytes.size());
        // `size` goes in as the capacity and comes back as the length. The buffer is exactly as
        // long as the content put, so the call has to manage with the uncompressed size.
        std::size_t size = copy.size();
        ASSERT_EQ(kel_get(this->handle, "entry", copy.data(), &size), 0);
        EXPECT_EQ(std::string(copy.data(), size), bytes);

        const void* previous = nullptr;
        std::size_t previous_size = 0;
        ASSERT_EQ(kel_get_buffer_update(this->handle, "entry", other.data(), other.size(), 0, &previous,
                                        &previous_size),
                  0);
        EXPECT_EQ(std::string(static_cast<const char*>(previous), previous_size), bytes);
        kel_free_buffer(this->handle, previous);
        EXPECT_EQ(this->get("entry"), other);

        // The entry holds `other` by now, so the original goes back in before the removing read is
        // checked against it.
        ASSERT_EQ(kel_update(this->handle, "entry", bytes.data(), bytes.size(), 0), 0);
        ASSERT_EQ(kel_get_remove(this->handle, "entry", &previous, &previous_size), 0);
        EXPECT_EQ(std::string(static_cast<const char*>(previous), previous_size), bytes);
        kel_free_buffer(this->handle, previous);
        EXPECT_EQ(this->get("entry"), "<missing>");
    }
}

// Each comparison is tried first with the compressed form, which must not match, and then with the
// real content, which must.
TYPED_TEST(compressed_content_test, comparisons_match_the_content_put_and_nothing_else) {
    for (const content_case& c : content_cases()) {
        SCOPED_TRACE(c.name);
        const std::string& bytes = c.bytes;
        const std::string replacement = compressible(3000) + "replacement";
        // The compressed form of a content the library compressed, sent as a
        // comparand of its own, differs from the content in its mark alone.
        const std::string wire_form = snappy_of(bytes);
        // An update also creates a missing entry, which is what happens here: each pass removes
        // the entry at its end.
        ASSERT_EQ(kel_update(this->handle, "entry", bytes.data(), bytes.size(), 0), 0);

        EXPECT_NE(kel_remove_if(this->handle, "entry", wire_form.data(), wire_form.size()), 0);
        const void* previous = nullptr;
        std::size_t previous_size = 0;
        // A comparand that differs is no error: the status is 0 and `previous` holds the current
        // content. It holds the same bytes after a successful swap, so the get that follows shows
        // whether the entry changed.
        ASSERT_EQ(kel_compare_and_swap(this->handle, "entry", replacement.data(), replacement.size(),
                                       wire_form.data(), wire_form.size(), 0, &previous, &previous_size),
                  0);
        EXPECT_EQ(std::string(static_cast<const char*>(previous), previous_size), bytes);
        kel_free_buffer(this->handle, previous);
        EXPECT_EQ(this->get("entry"), bytes);

        ASSERT_EQ(kel_compare_and_swap(this->handle, "entry", replacement.data(), replacement.size(), bytes.data(),
                                       bytes.size(), 0, &previous, &previous_size),
                  0);
        EXPECT_EQ(std::string(static_cast<const char*>(previous), previous_size), bytes);
        kel_free_buffer(this->handle, previous);
        EXPECT_EQ(this->get("entry"), replacement);

        EXPECT_EQ(kel_remove_if(this->handle, "entry", replacement.data(), replacement.size()), 0);
        EXPECT_EQ(this->get("entry"), "<missing>");
    }
}

using compressed_content_on_disk_test = compressed_content_test<persistence::key_value>;

// Runs on the disk store alone, since the contents have to outlive the node. Each case is stored
// under its own name, so all six are present across the restart, and a mark lost on disk would
// show as compressed bytes returned or as a snappy-like content unpacked.
TEST_F(compressed_content_on_disk_test, a_restart_keeps_the_mark) {
    const std::vector<content_case> cases = content_cases();
    for (const content_case& c : cases) {
        ASSERT_EQ(kel_put(handle, c.name, c.bytes.data(), c.bytes.size(), 0), 0) << c.name;
    }
    stop();
    start();
    for (const content_case& c : cases) EXPECT_EQ(get(c.name), c.bytes) << c.name;
}

}  // namespace
}  // namespace kel
