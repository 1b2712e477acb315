/*
 * Pins the exact wording a numeric error code turns into, both through the five boost categories
 * and through api::error_text. The category test runs a table of category, raw number and expected
 * text, then checks each category's name. The other tests check single codes built in different
 * ways and the separate integer codes of the status text. The tests share no state and can run in
 * any order.
 */
#include "core/errors.hpp"
#include "core/status_text.hpp"

#include <gtest/gtest.h>

namespace kel {
namespace {

TEST(error_categories, names_and_messages) {
    struct message_case {
        const boost::system::error_category& category;
        // A plain int, not an enum value, so a row can hold numbers that no enumerator has: 0, -1,
        // or one past the last, such as 12 after prefix_too_short = 11.
        int code;
        const char* message;
    };
    const message_case cases[] = {
        {serialization_category(), 2, "unexpected end of input stream during unmarshaling"},
        {serialization_category(), 6, "unknown serialization error"},
        {network_category(), 5, "invalid protocol version"},
        {network_category(), 0, "unknown error"},
        {chord_category(), 7, "the chord algorithm stopped as it encountered a logic error"},
        {chord_category(), 8, "the requested node could not be found"},
        {kernel_category(), 0, "unknown kernel error"},
        {kernel_category(), -1, "unknown kernel error"},
        {kernel_category(), 12, "unknown kernel error"},
        {kernel_category(), 11, "the prefix is too short"},
        {persistence_category(), 5, "I/O error"},
        {persistence_category(), 6, "unknown persistence error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.category.message(c.code), c.message) << c.category.name() << " " << c.code;
    }
    EXPECT_STREQ(serialization_category().name(), "kel serialization");
    EXPECT_STREQ(network_category().name(), "kel network");
    EXPECT_STREQ(chord_category().name(), "kel chord");
    EXPECT_STREQ(kernel_category().name(), "kel kernel");
    EXPECT_STREQ(persistence_category().name(), "kel persistence");
}

// Code 9 is what the network entry point answers for any unexpected
// failure; it must not read as anything more specific.
TEST(error_categories, network_code_9_is_the_unknown_error) {
    EXPECT_EQ(boost::system::error_code(9, network_category()).message(), "unknown error");
    EXPECT_EQ(make_error_code(serialization_error::too_large).message(), "the data to (de)serialize is too large");
}

TEST(status_text, known_and_unknown_codes) {
    EXPECT_STREQ(api::error_text(-1), "Uninitialized error variable.");
    EXPECT_STREQ(api::error_text(0), "The operation completed successfully.");
    EXPECT_STREQ(api::error_text(7), "The provided alias length is too long.");
    EXPECT_STREQ(api::error_text(32), "The supplied prefix is too short");
    EXPECT_STREQ(api::error_text(33),
                 "This operation has been skipped because of an error that occured in another operation.");
    // The three values probe a gap between known codes (13), the first number after 33, and one
    // below the uninitialized code -1.
    for (int code : {13, 34, -2}) EXPECT_STREQ(api::error_text(code), "An unknown error occurred.") << code;
}

}  // namespace
}  // namespace kel
