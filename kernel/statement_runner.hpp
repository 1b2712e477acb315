// kel::kernel::statement_runner<P>, the statement runner bound to one cache:
// takes a kernel message holding one statement through its steps and returns
// the final message; it never throws.
//
//   1. removal of expired entries at the statement's time, while the cache's
//      expiry index is not empty and the cache is at one of its limits
//   2. execution (executor.hpp); the cache keeps the expiry index and the
//      alias index in step with every entry it writes or removes
//   3. alias prefix step: answers find_prefix
//   4. statistics step: answers status, counts every result
//   5. results processor (gate.hpp)
//   6. eviction, after find, find_update, compare_and_swap, update and put,
//      and after any statement that loaded a content (a walk with find_next
//      or find_previous, or remove_if's comparison, included): decided on
//      the result, once the statement has run, since only then is it known
//      what it loaded
//   7. the eviction queue drops what removals left in it
//   8. the removal records due or above their limit are forgotten
//      (cache.hpp): nearly every statement can leave one, by a removal, a
//      copy or an expiry it found; with none waiting it costs a few loads
//
// An exception in steps 1 to 8 ends the chain with a statement_failed holding
// a default nop: generic error 12 for memory exhaustion, kernel error 7 else.
#pragma once

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/fault_handler.hpp"
#include "core/text_format.hpp"
#include "kernel/cache.hpp"
#include "kernel/evictor.hpp"
#include "kernel/executor.hpp"
#include "kernel/expiry_index.hpp"
#include "kernel/gate.hpp"
#include "kernel/statistics.hpp"
#include "network/protocol/records.hpp"

#include <cstring>
#include <exception>
#include <functional>
#include <new>

namespace kel::kernel {

// Builds the node's status snapshot for the status statement.
using status_source = std::function<node_status()>;

template <typename P>
class statement_runner {
public:
    // REQUIRES: the arguments outlive the runner. Throws std::runtime_error
    // ("invalid eviction parameters") when a limit is 0.
    statement_runner(cache<P>& cache, prefix_tree& aliases, statement_statistics& statistics,
                     const range_handlers& ranges, status_source status)
        : cache_(cache),
          aliases_(aliases),
          statistics_(statistics),
          limits_(cache.limits()),
          evictor_(limits_),
          executor_(cache, ranges),
          status_(std::move(status)) {}

    message_variant run_statement(message_variant message) noexcept {
        const sys::seh_translator_guard guard;
        try {
            return run_steps(std::move(message));
        } catch (const std::bad_alloc& e) {
            log::log(log::log_level::panic, boost::format("memory allocation failed in the kernel: %s") % e.what());
            return fail_message(out_of_memory_error());
        } catch (const std::exception& e) {
            log::log(log::log_level::error, boost::format("an error occurred in the kernel: %s") % e.what());
            return fail_message(make_error_code(kernel_error::internal_error));
        }
    }

private:
    message_variant run_steps(message_variant message) {
        const std::uint64_t now = header_of(message).time;
        if (const std::uint64_t removed = remove_expired(now)) {
            log::log(log::log_level::info,
                     boost::format("removed %u expired entries at %s") % removed % text::format_time_point(now));
        }
        message = executor_(std::move(message));
        const bool evict_after = triggers_eviction(message);
        message = prefix_step(std::move(message));
        message = statistics_step(std::move(message));
        message = results_processor(std::move(message));
        if (evict_after) evict();
        cache_.drop_stale_queue_entries();
        cache_.forget_removal_records(removal_time(now));
        return message;
    }

    std::uint64_t remove_expired(std::uint64_t now) {
        if (cache_.expiries().empty()) return 0;
        const resident_figures figures = cache_.resident();
        if (figures.count < limits_.max_entries && figures.size < limits_.max_bytes) return 0;
        std::uint64_t removed = 0;
        for (const id& key : cache_.expiries().take_expired(now)) {
            bool was_removed = false;
            if (!cache_.expire_if_due(key, now, was_removed)) ++removed;
        }
        return removed;
    }

    // The statement a result holds, and whether it loaded a content; null
    // for a message that is no result.
    static const statement_variant* result_statement(const message_variant& executed, bool& loaded) {
        loaded = false;
        return std::visit(
            [&loaded](const auto& m) -> const statement_variant* {
                using T = std::decay_t<decltype(m)>;
                if constexpr (is_result_v<T>) {
                    loaded = m.loaded;
                    return &m.statement;
                } else {
                    return nullptr;
                }
            },
            executed);
    }

    // On the executed message: a result holding one of the statements that
    // store or read a content, whatever its outcome, or any result that
    // loaded a content.
    static bool triggers_eviction(const message_variant& executed) {
        bool loaded = false;
        const statement_variant* statement = result_statement(executed, loaded);
        if (statement == nullptr) return false;
        if (loaded) return true;
        return std::visit(
            [](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                return std::is_same_v<T, find> || std::is_same_v<T, find_update> ||
                       std::is_same_v<T, compare_and_swap> || std::is_same_v<T, update> || std::is_same_v<T, put>;
            },
            *statement);
    }

    // Records are forgotten on the node's clock when the statement has no
    // time (a copy from a peer).
    static std::uint64_t removal_time(std::uint64_t now) { return now != 0 ? now : sys::high_resolution_now(); }

    message_variant prefix_step(message_variant message) {
        auto* query = std::get_if<find_prefix>(&message);
        if (query == nullptr) return message;
        const find_prefix& s = *query;
        if (s.prefix == nullptr || s.prefix->size() < 3) {
            return statement_failed{s, make_error_code(kernel_error::prefix_too_short)};
        }
        const std::string prefix(reinterpret_cast<const char*>(s.prefix->data()), s.prefix->size());
        const std::vector<std::string> aliases = aliases_.collect(prefix);
        if (aliases.empty()) return statement_failed{s, make_error_code(kernel_error::not_found)};
        shared_buffer out = make_buffer();
        if (out == nullptr) throw std::bad_alloc();
        if (const error_code error = serialization::marshal_alias_list(aliases, *out)) {
            log::log(log::log_level::error, boost::format("find_prefix: could not serialize %u entries response: %s") %
                                                aliases.size() % error.message());
            return statement_failed{s, error};
        }
        log::log(log::log_level::debug,
                 boost::format("find_prefix: found %u entries for prefix %s") % aliases.size() % log::escape(prefix));
        return statement_content{s, std::move(out), false};
    }

    message_variant statistics_step(message_variant message) {
        if (const auto* s = std::get_if<status>(&message)) return answer_status(*s);
        std::visit(
            [this](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (is_result_v<T>) statistics_.count(m);
            },
            message);
        return message;
    }

    message_variant answer_status(const status& s) {
        const node_status snapshot = status_();
        // The status record has no field for them: the node's log tells.
        const cache_statistics figures = cache_.statistics();
        log::log(log::log_level::info, boost::format("status: %u entries, %u removal records (%s)") %
                                           figures.entries % figures.removal_records %
                                           text::format_size(figures.removal_record_bytes, "B", 1024.0));
        shared_buffer out = make_buffer();
        if (out == nullptr) throw std::bad_alloc();
        if (const error_code error = serialization::marshal_node_status(snapshot, *out)) {
            return statement_failed{s, error};
        }
        return statement_content{s, std::move(out), false};
    }

    void evict() {
        std::uint64_t bytes = 0;
        const std::uint64_t evicted = evictor_.evict(cache_, bytes);
        if (evicted == 0) return;
        const resident_figures figures = cache_.resident();
        log::log(log::log_level::info,
                 boost::format("evicted %u entries (%s bytes) - resident size %s - resident count %u") % evicted %
                     text::format_size(bytes, "B", 1024.0) % text::format_size(figures.size, "B", 1024.0) %
                     figures.count);
        statistics_.add_evictions(evicted);
    }

    cache<P>& cache_;
    prefix_tree& aliases_;
    statement_statistics& statistics_;
    eviction_limits limits_;
    evictor evictor_;
    executor<P> executor_;
    status_source status_;
};

}  // namespace kel::kernel
