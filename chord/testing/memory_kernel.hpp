// For tests: a kernel that keeps whole contents in a map, behind the
// request pipeline's Kernel contract (chord/kernel_stage.hpp), and a reply
// context that keeps buffers the way a session does.
//
// It serves put, get, update and remove with the kernel's error codes
// (kernel error 2 for a put of an existing entry, 1 for a missing one) and
// answers kernel error 4 to every other request. Told to defer its writes,
// it leaves the outcome of every put and update that may be deferred to the
// test. Thread-safe.
#pragma once

#include "core/buffer.hpp"
#include "core/deferred_outcome.hpp"
#include "core/errors.hpp"
#include "network/protocol/messages.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kel::testing {

// Keeps buffers and collects the answers given later, as a session would
// send them.
struct keep_alive_context {
    void keep_alive(shared_buffer buffer) { buffers.push_back(std::move(buffer)); }
    const std::vector<shared_buffer>& kept_alive() const { return buffers; }

    using ticket_type = keep_alive_context*;
    ticket_type ticket() { return this; }
    static void post_reply(ticket_type context, chord::chord_message answer, std::vector<shared_buffer> kept) {
        std::lock_guard<std::mutex> lock(context->mutex);
        context->later.push_back(std::move(answer));
        for (auto& b : kept) context->buffers.push_back(std::move(b));
    }
    std::vector<chord::chord_message> answers_given_later() {
        std::lock_guard<std::mutex> lock(mutex);
        return later;
    }

    std::vector<shared_buffer> buffers;
    std::mutex mutex;
    std::vector<chord::chord_message> later;  // guarded by mutex
};

class memory_kernel {
public:
    // What execute() does besides answering, for tests of failures.
    enum class fault { none, out_of_memory, exception };

    struct outcome {
        network::node_message reply;
        shared_buffer held;
        std::uint64_t reply_flags = 0;  // never set: this kernel keeps no compression marks
    };

    outcome execute(const chord::chord_carrier_request& carrier, const void*,
                    std::shared_ptr<deferred_outcome>* deferred_write = nullptr) {
        if (fault_ == fault::out_of_memory) throw std::bad_alloc();
        if (fault_ == fault::exception) throw std::runtime_error("kernel fault");
        std::lock_guard<std::mutex> lock(mutex_);
        executed_.push_back(carrier);
        outcome result = std::visit([&](const auto& request) { return run(carrier.target, request); }, carrier.request);
        const bool writes = std::holds_alternative<network::node_request_put>(carrier.request) ||
                            std::holds_alternative<network::node_request_update>(carrier.request);
        if (defers_writes_ && writes && deferred_write != nullptr) {
            *deferred_write = std::make_shared<deferred_outcome>();
            deferred_.push_back(*deferred_write);
            if (stored_at_once_) (*deferred_write)->set(*stored_at_once_);
        }
        return result;
    }

    void inject(fault f) { fault_ = f; }

    // From now on, the outcome of each write that may be deferred is the
    // test's to set; with `stored_at_once`, it is set before execute
    // returns, as when the store is done first.
    void defer_writes(std::optional<boost::system::error_code> stored_at_once = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        defers_writes_ = true;
        stored_at_once_ = stored_at_once;
    }
    std::vector<std::shared_ptr<deferred_outcome>> deferred_writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return deferred_;
    }

    std::vector<chord::chord_carrier_request> executed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return executed_;
    }

private:
    static outcome failure(kernel_error e) { return {network::node_reply_error{make_error_code(e)}, nullptr}; }
    static outcome ok() { return {network::node_reply_ok{}, nullptr}; }

    outcome run(const id& key, const network::node_request_get&) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) return failure(kernel_error::not_found);
        const shared_buffer& content = found->second;
        return {network::node_reply_content{slice(content->data(), content->size())}, content};
    }

    outcome run(const id& key, const network::node_request_put& put) {
        if (entries_.count(key) != 0) return failure(kernel_error::already_exists);
        return store(key, put.content);
    }

    outcome run(const id& key, const network::node_request_update& update) { return store(key, update.content); }

    // Answers the previous content, swapped only when it equals the comparand;
    // refuses an empty content or comparand before it looks, as a node does.
    outcome run(const id& key, const network::node_request_compare_and_swap& swap) {
        if (swap.new_content.empty() || swap.comparand.empty()) {
            return {network::node_reply_error{boost::system::errc::make_error_code(boost::system::errc::invalid_argument)},
                    nullptr};
        }
        const auto found = entries_.find(key);
        if (found == entries_.end()) return failure(kernel_error::not_found);
        const shared_buffer previous = found->second;
        if (slice(previous->data(), previous->size()) == swap.comparand) {
            outcome stored = store(key, swap.new_content);
            if (std::holds_alternative<network::node_reply_error>(stored.reply)) return stored;
        }
        return {network::node_reply_content{slice(previous->data(), previous->size())}, previous};
    }

    outcome run(const id& key, const network::node_request_remove&) {
        if (entries_.erase(key) == 0) return failure(kernel_error::not_found);
        return ok();
    }

    template <typename Other>
    outcome run(const id&, const Other&) {
        return failure(kernel_error::not_implemented);
    }

    outcome store(const id& key, slice content) {
        boost::system::error_code error;
        shared_buffer copy = make_buffer(content.data(), content.data() + content.size(), error);
        if (error) return {network::node_reply_error{error}, nullptr};
        entries_[key] = std::move(copy);
        return ok();
    }

    fault fault_ = fault::none;
    bool defers_writes_ = false;                               // guarded by mutex_
    std::optional<boost::system::error_code> stored_at_once_;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::map<id, shared_buffer> entries_;  // guarded by mutex_
    std::vector<chord::chord_carrier_request> executed_;  // guarded by mutex_
    std::vector<std::shared_ptr<deferred_outcome>> deferred_;  // guarded by mutex_
};

}  // namespace kel::testing
