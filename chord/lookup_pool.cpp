#include "chord/lookup_pool.hpp"

#include "core/multiplexer.hpp"

#include <boost/asio/post.hpp>

#include <system_error>

namespace kel::chord {

lookup_pool::lookup_pool() : service<lookup_pool>("chord lookups"), io_context_(static_cast<int>(thread_count)) {}

lookup_pool::~lookup_pool() { stop(); }

bool lookup_pool::post(std::function<void()> lookup) {
    // Under the mutex: a stop cannot begin between the test and the post,
    // so a queued lookup always runs.
    std::lock_guard<std::mutex> lock(accepting_mutex_);
    if (!accepting_) return false;
    boost::asio::post(io_context_, std::move(lookup));
    return true;
}

boost::system::error_code lookup_pool::on_start() {
    io_context_.restart();
    work_.emplace(io_context_.get_executor());
    try {
        for (std::size_t i = 0; i < thread_count; ++i) threads_.emplace_back(&lookup_pool::thread_main, this);
    } catch (const std::system_error&) {
        // The stop hook joins the threads already started.
        return make_error_code(boost::system::errc::resource_unavailable_try_again);
    }
    std::lock_guard<std::mutex> lock(accepting_mutex_);
    accepting_ = true;
    return {};
}

void lookup_pool::on_stop() {
    {
        std::lock_guard<std::mutex> lock(accepting_mutex_);
        accepting_ = false;
    }
    // Without work the threads run what is queued, then end.
    work_.reset();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Lookups a thread that ended on an exception left queued.
    io_context_.restart();
    io_context_.poll();
}

void lookup_pool::thread_main() { run_until_out_of_work(io_context_, name()); }

}  // namespace kel::chord
