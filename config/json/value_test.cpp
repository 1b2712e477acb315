/*
 * Pins down what users of values rely on: the kind each constructor picks, the exception on
 * reading the wrong kind, and how objects order, keep and copy their members. Objects are filled
 * through set_member, then examined by iteration, size or find_member.
 */
#include "config/json/value.hpp"

#include <gtest/gtest.h>

namespace kel::www::json {
namespace {

std::vector<std::string> keys_of(const structure& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.push_back(member.first);
    return keys;
}

TEST(json_value, default_is_an_empty_object) {
    value v;
    ASSERT_EQ(v.index(), value::object);
    EXPECT_TRUE(v.get<structure>().empty());
}

TEST(json_value, constructors_pick_their_alternative) {
    EXPECT_EQ(value("text").index(), value::text);
    EXPECT_EQ(value(std::string("text")).index(), value::text);
    EXPECT_EQ(value(0.5).index(), value::real);
    EXPECT_EQ(value(true).index(), value::boolean);
    // A plain int converts equally well to double, bool and std::int64_t; the separate int
    // constructor settles the choice.
    EXPECT_EQ(value(7).index(), value::integer);
    EXPECT_EQ(value(collection{}).index(), value::array);
}

TEST(json_value, wrong_typed_access_throws) {
    value v(std::int64_t{3});
    EXPECT_THROW(v.get<std::string>(), boost::bad_get);
}

TEST(json_value, first_value_of_a_key_wins) {
    structure object;
    set_member(object, {"a", 1});
    set_member(object, {"a", 2});
    ASSERT_EQ(object.size(), 1u);
    EXPECT_EQ(*find_member(object, "a"), value(1));
    EXPECT_EQ(find_member(object, "b"), nullptr);
}

TEST(json_value, members_iterate_in_byte_order) {
    structure object;
    for (const char* key : {"b", "a", "B", "ab", "", "\xc3\xa9"}) set_member(object, {key, true});
    // "B" (0x42) sorts before "a" (0x61), a prefix before the longer key, and the key starting
    // with 0xc3 last, since std::string compares bytes as unsigned.
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"", "B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(json_value, copies_are_deep) {
    structure inner;
    set_member(inner, {"x", 1});
    structure outer;
    set_member(outer, {"list", collection{value(inner)}});
    const value original(outer);
    value copy = original;
    // Changes the innermost integer, below an object, an array and another object, so sharing at
    // one of these levels would alter the original too.
    copy.get<structure>().begin()->second.get<collection>()[0].get<structure>().begin()->second = value(2);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.get<structure>().begin()->second.get<collection>()[0].get<structure>().begin()->second,
              value(1));
}

}  // namespace
}  // namespace kel::www::json
