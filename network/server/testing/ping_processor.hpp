// For tests and benchmarks: the smallest node a network server can serve.
// It answers a ping with a fixed arc and passes anything else through.
#pragma once

#include "network/server/session_reply.hpp"

#include <variant>

namespace kel::testing {

inline chord::arc fixed_arc() {
    chord::arc arc;
    arc.self.id = kel::id{1, 0, 0, 0};
    arc.self.endpoint = {boost::asio::ip::address_v4::loopback(), 2836};
    arc.predecessor = arc.self;
    arc.successor = arc.self;
    return arc;
}

class ping_processor : public network::request_processor {
public:
    void run_components(network::session_reply& exchange) override {
        if (std::holds_alternative<chord::chord_request_ping>(exchange.message)) exchange.message = arc_;
    }

private:
    const chord::arc arc_ = fixed_arc();
};

}  // namespace kel::testing
