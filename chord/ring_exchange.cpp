#include "chord/ring_exchange.hpp"

#include "core/endpoint.hpp"
#include "core/errors.hpp"

#include <boost/asio/error.hpp>

#include <memory>

namespace kel::chord {

using boost::system::error_code;
using network::reply_result;
using tcp = boost::asio::ip::tcp;

namespace {

// A carried question about one entry: a node that takes over a range asks
// its successor for the entry's metadata before it takes a put, and a node
// whose range arrives asks it to list the entry alone and for the entry
// before a read; all on the client's session thread.
bool asks_about_one_entry(const chord_message& request) noexcept {
    const auto* carrier = std::get_if<chord_carrier_request>(&request);
    if (carrier == nullptr) return false;
    if (const auto* listing = std::get_if<network::node_request_get_range>(&carrier->request)) {
        return listing->range.begin == listing_of(listing->range.end).begin;
    }
    return std::holds_alternative<network::node_request_get_metadata>(carrier->request) ||
           std::holds_alternative<network::node_request_get_with_metadata>(carrier->request);
}

}  // namespace

std::chrono::milliseconds request_time_limit(const chord_message& request) noexcept {
    const bool one_step = std::holds_alternative<chord_request_ping>(request) ||
                          std::holds_alternative<chord_request_closest_preceding_finger>(request) ||
                          std::holds_alternative<chord_request_get_predecessor>(request) ||
                          std::holds_alternative<chord_request_get_successor>(request) ||
                          std::holds_alternative<chord_request_config>(request) || asks_about_one_entry(request);
    if (one_step) return ring_question_time_limit;
    if (std::holds_alternative<chord_request_predecessor_changed>(request)) return 2 * ring_question_time_limit;
    return std::chrono::milliseconds(0);
}

reply_result broker_transport::exchange(const tcp::endpoint& peer, const chord_message& request,
                                        const stop_signal& stop, std::chrono::milliseconds time_limit) {
    if (stop.raised()) return {boost::asio::error::operation_aborted, {}, {}};
    if (!broker_.is_running()) return {boost::asio::error::shut_down, {}, {}};

    // The completion may run after the waiter gave up on a stop: it only
    // touches state it shares.
    struct outcome {
        bool done = false;  // guarded by the signal's mutex
        reply_result result;
    };
    auto answer = std::make_shared<outcome>();
    network::forwarded_request forwarded;
    forwarded.request = request;
    forwarded.time_limit = time_limit;
    forwarded.callback = [answer, stop](reply_result& result) {
        stop.publish([&] {
            answer->result = std::move(result);
            answer->done = true;
        });
    };
    {
        // The connect runs on this thread: a peer that never answers it
        // must not outlast the stop.
        const network::interruptible_connects interruptible(stop.connect_interrupt());
        if (error_code error = broker_.send_async(peer, std::move(forwarded))) return {error, {}, {}};
    }
    if (!stop.wait_until_ready([&] { return answer->done; })) return {boost::asio::error::operation_aborted, {}, {}};
    return std::move(answer->result);
}

error_code broker_transport::send_async(const tcp::endpoint& peer, network::forwarded_request request) {
    if (!broker_.is_running()) return boost::asio::error::shut_down;
    return broker_.send_async(peer, std::move(request));
}

bool is_own_node(const node_info& own, const node_info& peer) noexcept {
    return peer.id != id{} && peer.id == own.id;
}

reply_result exchange_with_node(exchange_owner& owner, const node_info& peer, chord_message request) {
    if (!is_own_node(owner.own_info(), peer)) return send_and_check_reply(owner, peer, std::move(request));
    return {{}, owner.answer_locally(std::move(request)), {}};
}

reply_result send_and_check_reply(exchange_owner& owner, const node_info& peer, chord_message request) {
    reply_result result = owner.exchange(peer.endpoint, request);
    if (result.error) return result;
    if (const error_code* refusal = get_error_reply(&result.reply)) {
        owner.forget(peer.endpoint);
        return {*refusal, std::move(result.reply), {}};
    }
    return result;
}

error_code refuse_reply(exchange_owner& owner, const node_info& peer, const char* expected,
                        const chord_message& received) {
    log::log(log::log_level::warning, boost::format("invalid reply from %s expected %s got %s") %
                                          network::endpoint_to_string(peer.endpoint) % expected %
                                          message_type_name(received));
    owner.forget(peer.endpoint);
    return make_error_code(chord_error::unexpected_reply);
}

}  // namespace kel::chord
