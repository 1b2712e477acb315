/*
 * Runs error_to_api_status over a table of category and value pairs and compares the client status
 * with a literal number. The rows cover the program's own categories, operating-system errors, the
 * resolver and stream errors of Boost.Asio, and a category the mapping has no rules of its own
 * for. Within a category, listed codes stand beside unlisted ones, so the fallback statuses are
 * checked too.
 */
#include "core/api_status.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>

namespace kel {
namespace {

// A category equal to none that the mapping compares against, so its nonzero codes reach the
// numeric rules kept for other categories.
class foreign_category_t final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "foreign"; }
    std::string message(int) const override { return "foreign"; }
};
const foreign_category_t foreign_category;

TEST(error_to_api_status, maps_by_category_and_value) {
    using boost::system::generic_category;
    using boost::system::system_category;
    // The category is held by reference because error_category is abstract and compared by
    // identity; the expected status is a plain number, so renumbering the status constants breaks
    // the test.
    struct status_case {
        const boost::system::error_category& category;
        int value;
        int status;
    };
    // Zero gives 0 whatever the category, as it is tested first. Serialization codes give 19 for
    // other values, even -7. EIO has no errno rule and falls back to 1, while value 3 of the
    // foreign category matches no numeric rule and falls back to 2. Foreign 10061 is found in the
    // numeric rules and gives 14, the same status ECONNREFUSED gets by way of the errno rules.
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
        // A node that closed the connection before it answered.
        {boost::asio::error::get_misc_category(), boost::asio::error::eof, 15},
        {boost::asio::error::get_misc_category(), boost::asio::error::not_found, 2},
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
        // Nonzero system and generic cases also overwrite this thread's errno, so nothing after
        // them may count on its earlier value.
        EXPECT_EQ(error_to_api_status(c.value, &c.category), c.status)
            << c.category.name() << " " << c.value;
    }
}

}  // namespace
}  // namespace kel
