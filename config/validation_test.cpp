/*
 * Exercises the validation through a table of cases and the endpoint hash through a few direct
 * comparisons. Each case starts from a default configuration and a machine with known memory, lets
 * its prepare function spoil or set a few fields, and then compares the refusal's two texts with
 * the expected ones. Cases that pass can also inspect the completed configuration. The cases share
 * one fixture and so one temporary directory, but each gets its own configuration and memory
 * figures.
 */
#include "config/validation.hpp"

#include "core/testing/scoped_test_directory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace kel::config {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::seconds;

// Widened to 64 bits before the shift, so that multiples such as 16 * gib do not overflow 32 bits.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

ip::tcp::endpoint endpoint(const char* address, std::uint16_t port) {
    // make_address throws on a text that is no address, so a mistyped literal fails the test
    // instead of yielding some other endpoint.
    return ip::tcp::endpoint(ip::make_address(address), port);
}

kel::id id_of(const char* text) {
    kel::id value;
    // parse returns something that converts to true on failure, hence EXPECT_FALSE. The text is
    // streamed so that a failure names the bad literal.
    EXPECT_FALSE(kel::id::parse(text, value)) << text;
    return value;
}

TEST(node_id_from_endpoint, hashes_address_and_port_little_endian) {
    // Pins the exact digest: a change to the hash, to the byte order of the address or port, or to
    // the text form of an identifier shows up here.
    EXPECT_EQ(node_id_from_endpoint(endpoint("127.0.0.1", 2836)).to_string(),
              "5309f39a3f176b9-179cd55bd9dc83e5-c09beea926e4bb75-a460c8c4e5487da9");
    // The two ports differ only in their lowest bit, which shows that the port takes part in the
    // digest.
    EXPECT_NE(node_id_from_endpoint(endpoint("127.0.0.1", 2837)), node_id_from_endpoint(endpoint("127.0.0.1", 2836)));
    // Takes the 16-byte IPv6 branch. Only a non-zero result is required, no particular digest.
    EXPECT_NE(node_id_from_endpoint(endpoint("::1", 2836)), kel::id());
    // An unspecified address gives the all-zero identifier even with a usable port, because the
    // function returns before it hashes anything.
    EXPECT_EQ(node_id_from_endpoint(endpoint("0.0.0.0", 2836)), kel::id());
    EXPECT_EQ(node_id_from_endpoint(endpoint("::", 2836)), kel::id());
}

// One row of the table: how to alter the starting configuration, and what validation must then
// report and leave behind.
struct validation_case {
    const char* name;
    // Gets both inputs of the validation by reference, so a case can alter the memory figures as
    // well as the configuration.
    std::function<void(configuration&, sys::memory_usage&)> prepare;
    const char* failure;       // null when validation passes
    const char* error_line;    // what standard error must contain, or null
    // Sees the configuration after validation has completed it; an empty function skips this step.
    std::function<void(const configuration&)> check;
};

class validation : public ::testing::Test {
protected:
    // A configuration whose depot lives in the test's own directory, on a
    // machine with 16 GiB of memory.
    void run(const validation_case& c) {
        // Adds the case's name to failure messages, since the cases run inside a single test and
        // the lines that fail are the same for each.
        SCOPED_TRACE(c.name);
        configuration config;
        // The same path for each case in a test, so a directory made by one case is still there
        // for the next.
        config.global.depot.root = directory_.path() / "db";
        sys::memory_usage memory;
        memory.physmem.total = 16 * gib;
        // Has to be non-zero: a 0 in either figure counts as unknown memory, and validation would
        // refuse a configuration that gives no cache limit.
        memory.physmem.used = 2 * gib;
        // Runs after the defaults above are in place, so a case can replace them, the depot root
        // and the memory figures included.
        c.prepare(config, memory);

        const std::optional<refusal> refused = validate_configuration(memory, config);
        // An empty text stands for a pass, matching the empty text that a null `failure` turns
        // into below.
        const std::string failure = refused ? refused->reason : "";
        const std::string errors = refused ? refused->explanation : "";
        EXPECT_EQ(failure, c.failure ? c.failure : "");
        if (c.error_line) {
            // Searches for a part of the explanation, so a case can leave out the ending where it
            // holds a system error message, as after "Invalid depot path (/dev/null): ".
            EXPECT_NE(errors.find(c.error_line), std::string::npos) << errors;
        } else {
            // A null error_line demands an empty explanation; it does not skip the comparison. The
            // case without a limit and with unknown memory depends on this, as its message is in
            // the reason alone.
            EXPECT_EQ(errors, "");
        }
        // Reached even when an expectation above has failed, since the EXPECT macros do not end
        // the function.
        if (c.check) c.check(config);
    }

    // Belongs to the fixture, which the test framework creates anew for each TEST_F, not for each
    // row of a table.
    testing::scoped_test_directory directory_;
};

TEST_F(validation, checks_and_completes_the_configuration) {
    // An empty std::function converts to false, which makes run() skip the final inspection.
    const auto no_check = std::function<void(const configuration&)>();
    const validation_case cases[] = {
        {"defaults", [](configuration&, sys::memory_usage&) {}, nullptr, nullptr,
         [](const configuration& c) {
             EXPECT_EQ(c.local.chord.node_id,
                       id_of("5309f39a3f176b9-179cd55bd9dc83e5-c09beea926e4bb75-a460c8c4e5487da9"));
             // Half of the 16 GiB that run() sets up.
             EXPECT_EQ(c.global.limiter.max_bytes, 8 * gib);
             // Validation has to create the directory itself: nothing in run() makes "db", and
             // this case is the first to use it.
             EXPECT_TRUE(boost::filesystem::is_directory(c.global.depot.root));
         }},
        {"replication 0 gives 1", [](configuration& c, sys::memory_usage&) { c.global.depot.replication_factor = 0; },
         nullptr, nullptr, [](const configuration& c) { EXPECT_EQ(c.global.depot.replication_factor, 1u); }},
        {"replication 7 gives 5", [](configuration& c, sys::memory_usage&) { c.global.depot.replication_factor = 7; },
         nullptr, nullptr, [](const configuration& c) { EXPECT_EQ(c.global.depot.replication_factor, 5u); }},
        {"transient with replication 1",
         [](configuration& c, sys::memory_usage&) { c.global.depot.transient = true; }, nullptr, nullptr, no_check},
        {"transient with replication 7",
         [](configuration& c, sys::memory_usage&) {
             c.global.depot.transient = true;
             // Clamped to 5 before the conflict is found, so the expected message names 5 and not
             // 7.
             c.global.depot.replication_factor = 7;
         },
         "conflicting options",
         "Replication is unavailable for transient daemons (requested a replication factor of 5).\n", no_check},
        {"daemon with console logging, before anything else",
         [](configuration& c, sys::memory_usage&) {
             // Sets up three faults at once to show which is reported. The transient replication
             // conflict has the same reason as the daemon conflict, so only the explanation tells
             // them apart.
             c.local.user.daemon = true;
             c.local.logger.log_to_console = true;
             c.global.depot.transient = true;
             c.global.depot.replication_factor = 3;
             // Outside 0 to 5, so it would be refused with another reason if the range check came
             // first.
             c.local.logger.log_level = static_cast<log::log_level>(9);
         },
         "conflicting options", "Logging to console is unavailable when daemonization is requested\n", no_check},
        {"sessions 10 gives 50", [](configuration& c, sys::memory_usage&) { c.local.network.server_sessions = 10; },
         nullptr, nullptr, [](const configuration& c) { EXPECT_EQ(c.local.network.server_sessions, 50u); }},
        {"sessions 51 stays", [](configuration& c, sys::memory_usage&) { c.local.network.server_sessions = 51; },
         nullptr, nullptr, [](const configuration& c) { EXPECT_EQ(c.local.network.server_sessions, 51u); }},
        {"partitions 0 gives 1", [](configuration& c, sys::memory_usage&) { c.local.network.partitions_count = 0; },
         nullptr, nullptr, [](const configuration& c) { EXPECT_EQ(c.local.network.partitions_count, 1u); }},
        {"every address without an identifier",
         [](configuration& c, sys::memory_usage&) { c.local.network.listen_on = endpoint("0.0.0.0", 2836); },
         "invalid listen address",
         "A node listening on every address (0.0.0.0:2836) cannot tell its peers where to reach it: listen on one "
         "of this machine's addresses, for example 127.0.0.1:2836",
         no_check},
        {"every IPv6 address", [](configuration& c, sys::memory_usage&) { c.local.network.listen_on = endpoint("::", 2836); },
         "invalid listen address", "([::]:2836) cannot tell its peers where to reach it", no_check},
        // An identifier does not give the peers an address to reach.
        {"every address with an identifier",
         [](configuration& c, sys::memory_usage&) {
             c.local.network.listen_on = endpoint("0.0.0.0", 2836);
             // A given identifier means none has to be derived, yet the address is still refused.
             c.local.chord.node_id = id_of("1-2-3-4");
         },
         "invalid listen address", "for example 127.0.0.1:2836", no_check},
        {"every address in its IPv4-mapped form",
         [](configuration& c, sys::memory_usage&) { c.local.network.listen_on = endpoint("::ffff:0.0.0.0", 2836); },
         "invalid listen address",
         "A node listening on every address ([::ffff:0.0.0.0]:2836) cannot tell its peers where to reach it: listen "
         "on one of this machine's addresses, for example 127.0.0.1:2836",
         no_check},
        {"broadcast address",
         [](configuration& c, sys::memory_usage&) { c.local.network.listen_on = endpoint("255.255.255.255", 2836); },
         "invalid listen address",
         "A node cannot listen on a multicast or broadcast address (255.255.255.255:2836): listen on one of this "
         "machine's addresses, for example 127.0.0.1:2836",
         no_check},
        {"IPv4 multicast address",
         [](configuration& c, sys::memory_usage&) { c.local.network.listen_on = endpoint("224.0.0.1", 2836); },
         "invalid listen address", "multicast or broadcast address (224.0.0.1:2836)", no_check},
        {"IPv6 multicast address",
         [](configuration& c, sys::memory_usage&) { c.local.network.listen_on = endpoint("ff02::1", 2836); },
         "invalid listen address", "multicast or broadcast address ([ff02::1]:2836)", no_check},
        {"port 0",
         [](configuration& c, sys::memory_usage&) { c.local.network.listen_on = endpoint("127.0.0.1", 0); },
         "invalid listen address",
         "A node listening on port 0 (127.0.0.1:0) gets a port of the system's choice that its peers cannot know: "
         "give a port, for example 127.0.0.1:2836",
         no_check},
        {"cache entry limit of 0", [](configuration& c, sys::memory_usage&) { c.global.limiter.max_in_entries_count = 0; },
         "invalid option value", "Invalid limiter entry count (0): the cache must hold at least one entry", no_check},
        {"given identifier kept", [](configuration& c, sys::memory_usage&) { c.local.chord.node_id = id_of("a-0-0-1"); },
         nullptr, nullptr, [](const configuration& c) { EXPECT_EQ(c.local.chord.node_id, id_of("a-0-0-1")); }},
        {"own endpoint removed from the peers",
         [](configuration& c, sys::memory_usage&) {
             // The own endpoint stands first and last, around one peer with another address and
             // one with another port, so removal must find repeats and must compare both parts.
             c.local.chord.bootstrapping_peers = {endpoint("127.0.0.1", 2836), endpoint("10.0.0.1", 2836),
                                                  endpoint("127.0.0.1", 2837), endpoint("127.0.0.1", 2836)};
         },
         nullptr, nullptr,
         [](const configuration& c) {
             // The remaining peers keep their order, as std::remove does not reorder what it
             // keeps.
             EXPECT_EQ(c.local.chord.bootstrapping_peers,
                       (std::vector<ip::tcp::endpoint>{endpoint("10.0.0.1", 2836), endpoint("127.0.0.1", 2837)}));
         }},
        {"limit given, memory unknown",
         [](configuration& c, sys::memory_usage& m) {
             // With a limit set, validation returns before it reads the memory figures, so 1000 is
             // neither replaced nor refused.
             c.global.limiter.max_bytes = 1000;
             m = sys::memory_usage();
         },
         nullptr, nullptr, [](const configuration& c) { EXPECT_EQ(c.global.limiter.max_bytes, 1000u); }},
        {"no limit, memory unknown", [](configuration&, sys::memory_usage& m) { m.physmem.used = 0; },
         "Unable to detect the amount of physical memory. Please manually specify an eviction threshold.", nullptr,
         no_check},
        {"depot root is a file",
         [](configuration& c, sys::memory_usage&) { c.global.depot.root = "/dev/null"; }, "Invalid depot path",
         "Invalid depot path (/dev/null): ", no_check},
        {"transient node with a bad depot root",
         [](configuration& c, sys::memory_usage&) {
             c.global.depot.root = "/dev/null";
             // The same root is refused in the case above; here the transient flag keeps it from
             // being checked at all.
             c.global.depot.transient = true;
         },
         nullptr, nullptr, no_check},
        {"log file that is a directory",
         [](configuration& c, sys::memory_usage&) { c.local.logger.log_files = {"/tmp"}; }, "Invalid log file path",
         "Invalid log file path (/tmp): ", no_check},
        {"log level above panic",
         [](configuration& c, sys::memory_usage&) { c.local.logger.log_level = static_cast<log::log_level>(6); },
         "invalid option value", "Invalid log level (6)", no_check},
        {"negative log level",
         [](configuration& c, sys::memory_usage&) { c.local.logger.log_level = static_cast<log::log_level>(-1); },
         "invalid option value", "Invalid log level (-1)", no_check},
        {"flush interval of zero", [](configuration& c, sys::memory_usage&) { c.local.logger.flush_interval = std::chrono::microseconds(0); },
         "invalid option value", "Invalid log flush interval (0 s)", no_check},
        {"largest durations",
         [](configuration& c, sys::memory_usage&) {
             // The upper bound itself is allowed for each of the three durations; the next case
             // goes one second past it and is refused.
             c.local.logger.flush_interval = seconds(2147483647);
             c.local.network.idle_timeout = seconds(2147483647);
             c.local.network.client_timeout = seconds(2147483647);
         },
         nullptr, nullptr, no_check},
        {"flush interval beyond 32 bits",
         [](configuration& c, sys::memory_usage&) { c.local.logger.flush_interval = seconds(2147483648LL); },
         "invalid option value", "Invalid log flush interval (2147483648 s): must be between 1 and 2147483647 seconds",
         no_check},
        {"negative idle duration",
         [](configuration& c, sys::memory_usage&) { c.local.network.idle_timeout = seconds(-5); },
         "invalid option value", "Invalid idle duration (-5 s)", no_check},
        // The idle sweep runs once per whole idle second: under one it would spin.
        {"idle duration under one second",
         [](configuration& c, sys::memory_usage&) { c.local.network.idle_timeout = std::chrono::microseconds(999999); },
         "invalid option value", "Invalid idle duration (0 s)", no_check},
        {"request timeout of zero",
         [](configuration& c, sys::memory_usage&) { c.local.network.client_timeout = seconds(0); },
         "invalid option value", "Invalid request timeout (0 s)", no_check},
    };
    // Runs the rows in table order, and a failed expectation in one does not keep the later ones
    // from running.
    for (const auto& c : cases) run(c);
}

}  // namespace
}  // namespace kel::config
