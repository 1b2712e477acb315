// kel::chord::node_processor, the request processor that a node plugs into
// its network server (network/server/nexus.hpp): the two stages of
// request_processor.hpp with the session a message came on as its reply
// context, on the session's own event-loop thread.
//
//   kernel::mcp<P> kernel(configuration);
//   chord::node ring(configuration);                      // stop words: chord::stop_words
//   chord::node_processor<kernel::mcp<P>> processor(ring, kernel);
//   network::nexus server(configuration.local, processor);
//   ring.set_stop_callback(...);                          // before serving
//   kernel.run(); ring.run(); server.run();               // stop in reverse order
#pragma once

#include "chord/request_processor.hpp"
#include "network/server/process.hpp"
#include "network/server/session_reply.hpp"

namespace kel::chord {

template <typename Kernel>
class node_processor final : public network::request_processor {
public:
    // REQUIRES: both outlive the processor.
    node_processor(node& ring, Kernel& kernel) : processor_(ring, kernel) {}

    // REQUIRES: exchange.context is the session the message came on.
    void run_components(network::session_reply& exchange) override {
        exchange.message = processor_.process(*exchange.context, std::move(exchange.message));
    }

private:
    chord::request_processor<Kernel> processor_;
};

}  // namespace kel::chord
