#include "network/handle/buffer_registry.hpp"

#include <gtest/gtest.h>

namespace kel {
namespace {

shared_buffer bytes(const std::string& text) {
    boost::system::error_code ec;
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    return make_buffer(first, first + text.size(), ec);
}

TEST(buffer_registry, pointers_within_their_buffer) {
    buffer_registry registry;
    const auto b = bytes("0123456789abcdefghijklmnopqrstuvwxyz0123");
    const auto other = bytes("another buffer, long enough to be on the heap");
    const auto* first = b->data();
    const auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);

    EXPECT_FALSE(registry.associate(first, b));
    EXPECT_FALSE(registry.associate(first, b));  // same mapping again
    EXPECT_FALSE(registry.associate(b->end(), b));  // one past the end
    EXPECT_EQ(registry.associate(b->end() + 1, b), invalid);
    EXPECT_EQ(registry.associate(first - 1, b), invalid);
    EXPECT_EQ(registry.associate(nullptr, b), invalid);
    EXPECT_EQ(registry.associate(first, nullptr), invalid);
    EXPECT_EQ(registry.associate(first, other), invalid);  // not within `other`
    EXPECT_EQ(registry.size(), 2u);

    // Releasing one pointer keeps the buffer held for the other.
    const shared_buffer watch = b;
    const_cast<shared_buffer&>(b).reset();
    registry.release(first);
    EXPECT_EQ(watch.use_count(), 2u);  // the registry's and this test's
    registry.release(first);  // twice: ignored
    registry.release(reinterpret_cast<const void*>(0x10));  // never handed out
    EXPECT_EQ(registry.size(), 1u);
    registry.clear();
    EXPECT_EQ(watch.use_count(), 1u);
}

TEST(buffer_registry, a_pointer_mapped_to_one_buffer_is_refused_for_another) {
    buffer_registry registry;
    const auto first = bytes("storage long enough to live on the heap, not inline");
    ASSERT_FALSE(registry.associate(first->data(), first));
    // Another buffer that took over the same storage holds the pointer too.
    const auto* pointer = first->data();
    const shared_buffer second = make_buffer();
    ASSERT_NE(second, nullptr);
    *second = std::move(*first);
    ASSERT_EQ(second->data(), pointer);
    EXPECT_EQ(registry.associate(pointer, second), boost::system::error_code(127, boost::system::generic_category()));
    EXPECT_EQ(registry.size(), 1u);
    // The first mapping stands: releasing it is what lets the pointer go.
    const shared_buffer watch = first;
    const_cast<shared_buffer&>(first).reset();
    EXPECT_EQ(watch.use_count(), 2u);
    registry.release(pointer);
    EXPECT_EQ(watch.use_count(), 1u);
}

TEST(buffer_registry, copy) {
    buffer_registry registry;
    const char source[] = "copied";
    const void* out = nullptr;
    ASSERT_FALSE(registry.copy(source, sizeof source, out));
    EXPECT_NE(out, static_cast<const void*>(source));
    EXPECT_STREQ(static_cast<const char*>(out), "copied");
    registry.release(out);
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace kel
