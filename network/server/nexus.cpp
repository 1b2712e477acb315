#include "network/server/nexus.hpp"

#include "core/log/log.hpp"
#include "core/sys/process_limits.hpp"

#include <boost/asio/post.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace kel::network {

using boost::system::error_code;
using std::chrono::microseconds;
using std::chrono::seconds;

namespace {

// An accept that fails for another reason than cancellation (out of
// descriptors, typically) is tried again after this pause, not at once.
constexpr microseconds accept_error_backoff = seconds(1);

// "00:10:00", "-00:00:01.5": hours, minutes and seconds, with a fraction
// only when there is one.
std::string duration_text(microseconds duration) {
    const bool negative = duration.count() < 0;
    const std::uint64_t total = negative ? 0 - static_cast<std::uint64_t>(duration.count())
                                         : static_cast<std::uint64_t>(duration.count());
    const std::uint64_t whole = total / 1000000;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%s%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, negative ? "-" : "",
                          whole / 3600, whole / 60 % 60, whole % 60);
    if (const std::uint64_t fraction = total % 1000000; fraction != 0) {
        n += std::snprintf(text + n, sizeof text - n, ".%06" PRIu64, fraction);
        while (text[n - 1] == '0') text[--n] = '\0';
    }
    return text;
}

// A partition's event loop holds three descriptors (epoll, its wake-up
// eventfd and its timerfd) from its start on.
constexpr std::uint64_t descriptors_per_event_loop = 3;

// The descriptor limit, raised to its hard limit first; none for unlimited
// or unknown.
std::optional<std::uint64_t> descriptor_limit() {
    sys::raise_descriptor_limit();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}

// Whether the partitions' event loops and one session each fit in three
// quarters of the descriptor limit; logs why not. Past it, the start would
// run out of descriptors part of the way, in whichever call came first.
bool partitions_within_descriptor_limit(std::uint16_t partitions) {
    const auto limit = descriptor_limit();
    if (!limit) return true;
    const std::uint64_t most = *limit / 4 * 3 / (descriptors_per_event_loop + 1);
    if (partitions <= most) return true;
    log::log(log::log_level::error, boost::format("the descriptor limit of %u cannot hold %u partitions (at most %u)") %
                                        *limit % partitions % most);
    return false;
}

// Sessions hold a descriptor each once connected. They may take three
// quarters of the descriptor limit (raised to its hard limit first); the
// rest stays for the store, the logs and the node's own clients.
std::uint32_t sessions_within_descriptor_limit(std::uint16_t partitions, std::uint32_t wanted) {
    const auto limit = descriptor_limit();
    if (!limit) return wanted;
    const std::uint64_t allowed = std::max<std::uint64_t>(1, *limit / 4 * 3 / partitions);
    if (wanted <= allowed) return wanted;
    log::log(log::log_level::warning,
             boost::format("the descriptor limit of %u allows %u sessions per partition, not %u") % *limit %
                 allowed % wanted);
    return static_cast<std::uint32_t>(allowed);
}

}  // namespace

partitions_list::partitions_list(std::uint16_t partition_count, std::uint32_t sessions_per_partition,
                                 seconds idle_period, std::function<void()> session_back)
    : service<partitions_list>("partitions list"),
      partition_count_(std::max<std::uint16_t>(partition_count, 1)),
      sessions_per_partition_(sessions_per_partition),
      idle_period_(idle_period),
      session_back_(std::move(session_back)) {}

partitions_list::~partitions_list() { stop(); }

error_code partitions_list::on_start() {
    if (!partitions_within_descriptor_limit(partition_count_)) {
        return make_error_code(boost::system::errc::too_many_files_open);
    }
    const auto sessions = sessions_within_descriptor_limit(partition_count_, sessions_per_partition_);
    partitions_.reserve(partition_count_);
    for (std::uint16_t i = 0; i < partition_count_; ++i) {
        auto created = std::make_unique<partition>(i, sessions, idle_period_, [this] { on_session_returned(); });
        {
            std::lock_guard<std::mutex> lock(slots_mutex_);
            partitions_.push_back(std::move(created));
        }
        // On failure the framework's stop hook stops those started so far.
        if (auto ec = partitions_.back()->run()) return ec;
    }
    cursor_ = 0;
    return {};
}

void partitions_list::on_stop() {
    for (auto& p : partitions_) p->stop();
    // A status() call from another thread (the statistics history runs after
    // the server has stopped) must not walk the vector while it is emptied.
    std::lock_guard<std::mutex> lock(slots_mutex_);
    partitions_.clear();
}

partitions_status partitions_list::status() const {
    partitions_status result;
    result.count = partition_count_;
    result.max_sessions = sessions_per_partition_;
    std::lock_guard<std::mutex> lock(slots_mutex_);
    for (const auto& p : partitions_) result.available_sessions.push_back(p->sessions().available_sessions());
    return result;
}

process* partitions_list::get_free_session() {
    const std::size_t count = partitions_.size();
    auto take = [this](std::size_t i) { return partitions_[i]->sessions().get_free_session(); };
    std::size_t index = cursor_ < count ? cursor_ : 0;
    process* session = take(index);
    for (std::size_t i = 0; session == nullptr && i < count; ++i) {
        index = i;
        session = take(i);
    }
    // The next search starts after the partition that gave a session, or
    // at partition 0 when none had one.
    cursor_ = static_cast<std::uint32_t>(session != nullptr ? index + 1 : count);
    return session;
}

process* partitions_list::take_session_or_call_back() {
    if (process* session = get_free_session()) return session;
    // The wish is published before the pools are searched again, and a
    // returning session is pushed before the wish is read, each with a full
    // fence between: so either the search finds that session or its return
    // sees the wish.
    call_back_wanted_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    process* session = get_free_session();
    if (session != nullptr) call_back_wanted_.store(false);
    return session;
}

void partitions_list::on_session_returned() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Most returns find no wish; only they skip the exchange.
    if (!call_back_wanted_.load(std::memory_order_relaxed) || !call_back_wanted_.exchange(false)) return;
    if (session_back_) session_back_();
}

nexus::nexus(const config::local& configuration, request_processor& processor)
    : service<nexus>("network tcp/ip nexus"),
      idle_timeout_(configuration.network.idle_timeout),
      client_timeout_(configuration.network.client_timeout),
      processor_(processor),
      partitions_(static_cast<std::uint16_t>(std::min<std::uint32_t>(configuration.network.partitions_count,
                                                                      std::numeric_limits<std::uint16_t>::max())),
                  configuration.network.server_sessions,
                  std::chrono::duration_cast<seconds>(configuration.network.idle_timeout),
                  [this] { boost::asio::post(acceptor_.io_context(), [this] { resume_accept(); }); }),
      acceptor_(configuration.network.listen_on),
      full_pool_log_(acceptor_.io_context()) {}

nexus::~nexus() { stop(); }

network::status nexus::status() const {
    const boost::asio::ip::tcp::endpoint& endpoint = acceptor_.listen_on();
    return {endpoint.address().to_string(), endpoint.port(), partitions_.status()};
}

error_code nexus::on_start() {
    if (auto ec = partitions_.run()) return ec;
    if (auto ec = acceptor_.run()) return ec;
    // The accept loop belongs to the acceptor's thread.
    boost::asio::post(acceptor_.io_context(), [this] {
        out_of_sessions_ = false;
        accept({});
    });
    log::log(log::log_level::info, boost::format("session idle time is %s - connection time out is %s") %
                                       duration_text(idle_timeout_) % duration_text(client_timeout_));
    return {};
}

void nexus::on_stop() {
    acceptor_.stop();
    // The acceptor's thread has ended. Call backs of sessions returned from
    // here on wait in its queue until a restart, where they find no pause.
    out_of_sessions_ = false;
    full_pool_log_.reset();
    partitions_.stop();
}

void nexus::accept(const error_code& previous) {
    if (previous == boost::asio::error::operation_aborted) {
        log::log(log::log_level::debug, boost::format("aborting accept"));
        return;
    }
    if (previous) {
        log::log(log::log_level::warning, boost::format("ignored error in entering accept: %s") % previous.message());
    }
    auto again = [this](const error_code& ec) { accept(ec); };
    if (acceptor_.retry_pending()) return acceptor_.wait_retry(again);
    process* session = partitions_.take_session_or_call_back();
    if (session == nullptr) {
        // Connections wait in the listening backlog meanwhile.
        full_pool_log_.paused();
        out_of_sessions_ = true;
        return;
    }
    session->accept_start(acceptor_.acceptor(), processor_, [this](const error_code& ec) { on_accept(ec); });
}

void nexus::resume_accept() {
    // A call back may come after the loop found a session after all, and
    // one may run at the stop, once the listener is closed.
    if (!out_of_sessions_ || !acceptor_.acceptor().is_open()) return;
    out_of_sessions_ = false;
    full_pool_log_.resumed();
    accept({});
}

void nexus::on_accept(const error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
        log::log(log::log_level::debug, boost::format("aborting accept"));
        return;
    }
    if (ec) return acceptor_.retry_later(accept_error_backoff, [this](const error_code& e) { accept(e); });
    accept({});
}

}  // namespace kel::network
