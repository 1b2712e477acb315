#include "core/multiplexer.hpp"

#include "core/sys/fault_handler.hpp"

namespace kel {

void run_until_out_of_work(boost::asio::io_context& context, const std::string& owner) {
    const sys::seh_translator_guard guard;
    for (;;) {
        // The loop itself reports no error of its own here, so whatever run()
        // throws, a system_error included, comes from a handler.
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            log::log(log::log_level::error, boost::format("caught exception in %s: %s") % owner % e.what());
        } catch (...) {
            log::log(log::log_level::error, boost::format("unknown exception caught in %s") % owner);
        }
    }
}

multiplexer::multiplexer(const std::string& owner_name)
    : service<multiplexer>(owner_name + " multiplexer"), io_context_(1) {}

multiplexer::~multiplexer() { stop(); }

boost::system::error_code multiplexer::on_start() {
    work_.emplace(io_context_.get_executor());
    io_context_.restart();
    // A thread object held from an earlier run was joined by on_stop().
    thread_ = std::make_unique<std::thread>(&multiplexer::thread_main, this);
    return {};
}

void multiplexer::on_stop() {
    work_.reset();
    io_context_.stop();
    if (!thread_) return;
    thread_->join();
    thread_.reset();
    run_remaining_handlers();
    io_context_.stop();
}

void multiplexer::thread_main() { run_until_out_of_work(io_context_, name()); }

void multiplexer::run_remaining_handlers() {
    io_context_.restart();
    std::size_t executed = 0;
    // A handler that throws is reported and the others still run: a queued
    // completion may be what another thread waits for.
    for (;;) {
        try {
            executed += io_context_.poll();
            break;
        } catch (const std::exception& e) {
            ++executed;
            log::log(log::log_level::error, boost::format("could not execute remaining handlers: %s") % e.what());
        }
    }
    if (executed > 0) {
        log::log(log::log_level::debug, boost::format("executed %u remaining handlers") % executed);
    }
}

}  // namespace kel
