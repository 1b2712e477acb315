// A read that must first bring its entry from the successor waits on that
// successor, which may be frozen: it is answered from a lookup thread, and
// the session's thread goes on answering everything else meanwhile.
#include "chord/request_processor.hpp"
#include "chord/testing/ids.hpp"
#include "chord/testing/memory_kernel.hpp"
#include "core/errors.hpp"
#include "network/protocol/records.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kel::chord {
namespace {

using testing::keep_alive_context;
using testing::memory_kernel;
using testing::top_id;
using testing::top_node;

// Node 50's neighbours 30 and 90 (port 2): both name 50, and 90 holds
// nothing, but its listings wait until the test opens the gate.
class gated_neighbours final : public peer_transport {
public:
    // Runs on whichever thread asks. Only a range listing can block here; pings and other requests
    // are answered at once, so the fixture can set the node up while the gate is still shut.
    network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer, const chord_message& request,
                                   const stop_signal&, std::chrono::milliseconds) override {
        if (std::holds_alternative<chord_request_ping>(request)) {
            // Port 2 is node 90; a ping to any other port is answered as node 30.
            if (peer.port() == 2) return {{}, arc{top_node(50, 3000), top_node(90, 2), top_node(10, 4)}, {}};
            return {{}, arc{top_node(10, 4), top_node(30, 1), top_node(50, 3000)}, {}};
        }
        const auto* carrier = std::get_if<chord_carrier_request>(&request);
        if (carrier == nullptr) return {boost::asio::error::connection_refused, {}, {}};
        if (std::holds_alternative<network::node_request_get_range>(carrier->request)) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Counted under the lock before waiting, so listings_waiting sees this listing as soon
            // as it is held. The wait releases the mutex, which lets further listings reach the
            // gate and open() get in.
            ++waiting_;
            waits_.notify_all();
            waits_.wait(lock, [&] { return open_; });
            return answer(*carrier, network::node_reply_content{slice(no_keys_.data(), no_keys_.size())});
        }
        return answer(*carrier, network::node_reply_error{make_error_code(kernel_error::not_found)});
    }
    void forget(const boost::asio::ip::tcp::endpoint&) override {}
    boost::system::error_code send_async(const boost::asio::ip::tcp::endpoint&, network::forwarded_request) override {
        return boost::asio::error::operation_not_supported;
    }

    // waiting_ is never lowered, so this asks how many listings have reached the gate so far. It
    // gives up after ten seconds and returns false instead of hanging the test.
    bool listings_waiting(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return waits_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
    }
    // The gate stays open from here on, and opening it again changes nothing: the test opens it
    // and the destructor does so once more.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        waits_.notify_all();
    }

private:
    static network::reply_result answer(const chord_carrier_request& carrier, network::node_message reply) {
        return {{}, chord_carrier_reply{carrier.sender, 0, std::move(reply)}, {}};
    }

    std::mutex mutex_;
    // Shared by the listings waiting for the gate and the test waiting for the listings, hence
    // notify_all: waking a single waiter could pick the wrong side.
    std::condition_variable waits_;
    int waiting_ = 0;    // guarded by mutex_
    bool open_ = false;  // guarded by mutex_
    buffer<scalable_allocator> no_keys_ = [] {
        buffer<scalable_allocator> bytes;
        EXPECT_FALSE(serialization::marshal_id_list({}, bytes));
        return bytes;
    }();
};

struct answered_later : ::testing::Test {
    answered_later() {
        configuration.local.chord.node_id = top_id(50);
        configuration.local.chord.no_stabilization = true;
        // The same port the neighbours' ping replies give for node 50; change them together.
        configuration.local.network.listen_on =
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 3000);
        configuration.global.depot.replication_factor = 2;
        ring.emplace(configuration);
        node::arrival_hooks hooks;
        // The store lacks every entry, so a read of the node's own range has to turn to the
        // successor.
        hooks.holds_entry = [](const id&) { return false; };
        // Reports a started pull but never calls its completion, so the range stays arriving for
        // the whole test.
        hooks.pull = [](const arrival_source&, const interval&, std::function<void(arrival_outcome)>) {
            return boost::system::error_code();
        };
        hooks.keep_copy = [](const id&, network::entry_record) { return boost::system::error_code(); };
        hooks.holds_anything = [] { return true; };
        ring->set_arrival_hooks(std::move(hooks));
        ring->set_transport(neighbours);
        EXPECT_FALSE(ring->run());
        // Back on its store between 30 and 90, taken back by both.
        ring->set_neighbours(top_node(90, 2));
        node_info previous;
        EXPECT_TRUE(ring->predecessor_changed(top_node(30, 1), previous));
        // Asks both neighbours whether they name the node. Until the successor has given that
        // word, a read of the arriving range is refused rather than brought from it.
        EXPECT_FALSE(ring->pull_arriving_range());
        processor.emplace(*ring, kernel);
    }
    // The gate opens before the node stops: if an assertion ended the test early, lookup threads
    // may still be held in exchange and would not return otherwise.
    ~answered_later() override {
        neighbours.open();
        ring->stop();
    }

    // With no flags set the interval check applies, so the target must lie in the node's own range
    // ]30; 50], as 40 does.
    chord_message read(std::uint64_t target) {
        return processor->process(context, chord_carrier_request(node_info{}, top_id(target), 0,
                                                                 network::node_request_get{}, 1, 0, 0));
    }

    // Any other answer, node_reply_none included, counts as not refused.
    static bool refused(const chord_message& answer) {
        const auto* carried = std::get_if<chord_carrier_reply>(&answer);
        const auto* error = carried == nullptr ? nullptr : std::get_if<network::node_reply_error>(&carried->reply);
        return error != nullptr && error->error == make_error_code(chord_error::ring_unstable);
    }

    // Members are destroyed in reverse order: the processor goes before the kernel and the node it
    // was built on, and the node before its transport.
    config::configuration configuration;
    gated_neighbours neighbours;
    std::optional<node> ring;
    memory_kernel kernel;
    std::optional<request_processor<memory_kernel>> processor;
    keep_alive_context context;
};

TEST_F(answered_later, a_read_waiting_on_its_successor_holds_up_no_session) {
    // Taken from the kernel stage, so the test fills the limit exactly whatever its value is.
    const int questions = kernel_stage<memory_kernel>::max_questions;
    for (int i = 0; i < questions; ++i) {
        EXPECT_TRUE(std::holds_alternative<network::node_reply_none>(read(40))) << "answered later";
    }
    // All the questions must be held at the gate before the next read, so that it finds no place
    // left.
    ASSERT_TRUE(neighbours.listings_waiting(questions));
    EXPECT_TRUE(refused(read(40))) << "no more wait at once";
    EXPECT_TRUE(std::holds_alternative<arc>(processor->process(context, chord_request_ping{}))) << "a ping meanwhile";
    // Checked before the gate opens: an answer here would have been given without the successor's
    // listing.
    EXPECT_TRUE(context.answers_given_later().empty());

    neighbours.open();
    // The answers come from other threads, so the test polls for them. The deadline turns a lost
    // answer into a failed count below instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (context.answers_given_later().size() < static_cast<std::size_t>(questions) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto later = context.answers_given_later();
    // The exact count also shows that the refused read was not answered a second time, and it
    // keeps the loop below from passing on an empty list.
    ASSERT_EQ(later.size(), static_cast<std::size_t>(questions));
    for (const chord_message& answer : later) {
        const auto& reply = std::get<chord_carrier_reply>(answer).reply;
        ASSERT_TRUE(std::holds_alternative<network::node_reply_error>(reply));
        EXPECT_EQ(std::get<network::node_reply_error>(reply).error, make_error_code(kernel_error::not_found))
            << "missing at the successor too, as the arrival's pull would leave it";
    }
}

}  // namespace
}  // namespace kel::chord
