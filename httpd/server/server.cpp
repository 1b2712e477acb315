#include "httpd/server/server.hpp"

#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include <thread>
#include <vector>

namespace http::server3 {
namespace {

using boost::system::error_code;

void raise_if(const error_code& error, const char* step) {
    if (error) throw boost::system::system_error(error, step);
}

// Failures that come from a shortage (descriptors, memory, buffers) or from
// one client, which a later accept may overcome. Anything else means the
// listening socket itself is unusable.
bool accept_may_recover(const error_code& error) {
    namespace errc = boost::system::errc;
    return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
           error == errc::no_buffer_space || kel::is_out_of_memory(error) ||
           error == boost::asio::error::connection_aborted || error == errc::protocol_error ||
           error == boost::asio::error::interrupted || error == boost::asio::error::try_again;
}

}  // namespace

server::server(const kel::httpd::configuration& configuration)
    : request_handler_(configuration.doc_root, configuration.remote_node),
      thread_count_(configuration.threads),
      acceptor_(io_context_),
      retry_timer_(io_context_) {
    const boost::asio::ip::tcp::endpoint& endpoint = configuration.listen_on;
    error_code error;
    acceptor_.open(endpoint.protocol(), error);
    raise_if(error, "open");
    if (endpoint.address().is_v6()) {
        acceptor_.set_option(boost::asio::ip::v6_only(false), error);
        raise_if(error, "set_option");
    }
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
    raise_if(error, "set_option");
    acceptor_.bind(endpoint, error);
    raise_if(error, "bind");
    acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
    raise_if(error, "listen");
    start_accept();
}

void server::run() {
    std::vector<std::thread> threads;
    // Whatever fails after the first thread started, the loop is stopped and
    // every started thread joined before the failure reaches the caller.
    auto stop_and_join = [&] {
        io_context_.stop();
        for (std::thread& t : threads) t.join();
    };
    try {
        for (std::uint32_t i = 0; i < thread_count_; ++i) {
            threads.emplace_back([this] { io_context_.run(); });
        }
        error_code error;
        const auto local = acceptor_.local_endpoint(error);
        raise_if(error, "local_endpoint");
        kel::log::log(kel::log::log_level::info,
                      boost::format("kel http bridge listening on %s started with %u threads") %
                          kel::network::endpoint_to_string(local) % threads.size());
    } catch (...) {
        stop_and_join();
        throw;
    }
    for (std::thread& t : threads) t.join();
    raise_if(accept_failure_, "accept");
}

void server::stop() {
    kel::log::log(kel::log::log_level::info, boost::format("kel httpd bridge shutting down"));
    io_context_.stop();
}

void server::start_accept() {
    new_connection_ = std::make_shared<connection>(io_context_, request_handler_);
    acceptor_.async_accept(new_connection_->socket(),
                           [this](const error_code& error) { handle_accept(error); });
}

void server::handle_accept(const error_code& error) {
    if (!error) {
        new_connection_->start();
        start_accept();
        return;
    }
    if (error == boost::asio::error::operation_aborted) return;  // the acceptor is closing
    if (!accept_may_recover(error)) {
        kel::log::log(kel::log::log_level::panic, boost::format("cannot accept connections: %s") % error.message());
        accept_failure_ = error;
        io_context_.stop();
        return;
    }
    // Waiting rather than retrying at once leaves the shortage time to pass
    // without spinning; connections already open go on being served.
    kel::log::log(kel::log::log_level::error,
                  boost::format("accept failed: %s; retrying in %d s") % error.message() % accept_retry_delay.count());
    retry_timer_.expires_after(accept_retry_delay);
    retry_timer_.async_wait([this](const error_code& wait_error) {
        if (!wait_error) start_accept();
    });
}

}  // namespace http::server3
