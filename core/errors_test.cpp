#include "core/errors.hpp"
#include "core/status_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>

namespace kel {
namespace {

TEST(error_categories, names_and_messages) {
    struct message_case {
        const boost::system::error_category& category;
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

class foreign_category_t final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "foreign"; }
    std::string message(int) const override { return "foreign"; }
};
const foreign_category_t foreign_category;

TEST(error_to_api_status, maps_by_category_and_value) {
    using boost::system::generic_category;
    using boost::system::system_category;
    struct status_case {
        const boost::system::error_category& category;
        int value;
        int status;
    };
    const status_case cases[] = {
        {chord_category(), 0, 0},
        {system_category(), 0, 0},
        {chord_category(), 1, 18},
        {chord_category(), 2, 21},
        {chord_category(), 3, 20},
        {chord_category(), 4, 19},
        {chord_category(), 5, 2},
        {chord_category(), 6, 17},
        {chord_category(), 10, 2},
        {serialization_category(), 3, 19},
        {serialization_category(), -7, 19},
        {network_category(), 1, 10},
        {network_category(), 2, 2},
        {network_category(), 3, 2},
        {network_category(), 5, 22},
        {network_category(), 8, 19},
        {persistence_category(), 1, 8},
        {persistence_category(), 3, 17},
        {persistence_category(), 2, 2},
        {kernel_category(), 1, 8},
        {kernel_category(), 2, 9},
        {kernel_category(), 3, 26},
        {kernel_category(), 8, 25},
        {kernel_category(), 9, 2},
        {kernel_category(), 10, 30},
        {kernel_category(), 11, 32},
        {kernel_category(), 12, 2},
        {generic_category(), ENOMEM, 3},
        {generic_category(), EAGAIN, 23},
        {generic_category(), EINVAL, 24},
        {system_category(), ECONNRESET, 15},
        {system_category(), EPIPE, 15},
        {system_category(), ECONNREFUSED, 14},
        {system_category(), ETIMEDOUT, 10},
        {system_category(), ENOTCONN, 27},
        {system_category(), EIO, 1},
        {boost::asio::error::get_netdb_category(), boost::asio::error::host_not_found, 5},
        {boost::asio::error::get_netdb_category(), boost::asio::error::host_not_found_try_again, 5},
        {boost::asio::error::get_netdb_category(), boost::asio::error::no_data, 5},
        {boost::asio::error::get_netdb_category(), boost::asio::error::no_recovery, 2},
        {boost::asio::error::get_addrinfo_category(), boost::asio::error::service_not_found, 2},
        {foreign_category, 10061, 14},
        {foreign_category, 3, 2},
        {foreign_category, 12, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_to_api_status(c.value, &c.category), c.status)
            << c.category.name() << " " << c.value;
    }
}

TEST(status_text, known_and_unknown_codes) {
    EXPECT_STREQ(api::error_text(-1), "Uninitialized error variable.");
    EXPECT_STREQ(api::error_text(0), "The operation completed successfully.");
    EXPECT_STREQ(api::error_text(7), "The provided alias length is too long.");
    EXPECT_STREQ(api::error_text(32), "The supplied prefix is too short");
    EXPECT_STREQ(api::error_text(33),
                 "This operation has been skipped because of an error that occured in another operation.");
    for (int code : {13, 34, -2}) EXPECT_STREQ(api::error_text(code), "An unknown error occurred.") << code;
}

}  // namespace
}  // namespace kel
