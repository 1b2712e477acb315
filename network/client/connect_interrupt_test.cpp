#include "network/client/connect_interrupt.hpp"

#include "network/client/client.hpp"
#include "network/client/testing/unanswered_peer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <unistd.h>

namespace kel::network {
namespace {

using namespace std::chrono_literals;

// A connect to a peer that never answers it waits for the client's whole
// time-out (ten minutes here), twice on a patient thread; the interrupt of
// the connecting thread ends it, raised before the connect or during it,
// and also during the pause between a patient thread's two tries.
TEST(connect_interrupt, ends_a_connect_that_the_peer_never_answers) {
    const testing::unanswered_peer unanswered;
    const struct {
        const char* name;
        bool patient;
        bool raised_first;
    } cases[] = {
        {"once, raised during the connect", false, false},
        {"patient, raised during the connect", true, false},
        {"once, raised before", false, true},
    };
    for (const auto& c : cases) {
        boost::asio::io_context loop;
        client peer(loop, unanswered.endpoint(), std::chrono::minutes(10));
        const connect_interrupt interrupt;
        if (c.raised_first) interrupt.raise();
        std::promise<void> connecting;
        auto connected = std::async(std::launch::async, [&] {
            const interruptible_connects interruptible(interrupt);
            connecting.set_value();
            return c.patient ? peer.connect() : peer.connect_once();
        });
        connecting.get_future().wait();
        interrupt.raise();
        ASSERT_EQ(connected.wait_for(60s), std::future_status::ready) << c.name;
        EXPECT_EQ(connected.get(), boost::asio::error::operation_aborted) << c.name;
    }
}

TEST(connect_interrupt, a_cleared_interrupt_lets_the_pause_run_out) {
    const connect_interrupt interrupt;
    interrupt.raise();
    interrupt.clear();
    const interruptible_connects interruptible(interrupt);
    EXPECT_TRUE(pause_unless_interrupted(10ms));
    interrupt.raise();
    EXPECT_FALSE(pause_unless_interrupted(std::chrono::minutes(10)));
}

// A process started with standard input closed: the interrupt stays off
// the standard streams, which daemonizing points at /dev/null.
TEST(connect_interrupt, keeps_off_a_closed_standard_stream) {
    const int input = ::dup(STDIN_FILENO);
    ASSERT_GE(input, 0);
    ::close(STDIN_FILENO);
    const connect_interrupt interrupt;
    ASSERT_EQ(::dup2(input, STDIN_FILENO), STDIN_FILENO);
    ::close(input);
    EXPECT_GT(interrupt.descriptor(), STDERR_FILENO);
}

}  // namespace
}  // namespace kel::network
