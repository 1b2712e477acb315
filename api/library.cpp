/*
 * Keeps a process-wide set of handle addresses and lets it alone decide which handles exist.
 * Creation inserts an address, lookup tests for it and destruction takes it out; the opaque
 * pointer is cast back to api_handle only once the set has confirmed it.
 */
#include "api/library.hpp"

#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/status_text.hpp"
#include "network/handle/api_handle.hpp"

#include <chrono>
#include <mutex>
#include <new>
#include <unordered_set>

namespace kel::api {

namespace {

constexpr std::chrono::seconds default_request_timeout(60);
constexpr std::chrono::seconds log_flush_interval(3);

std::once_flag initialized;

// The live handles; a pointer is erased before its handle is destroyed.
std::mutex live_handles_mutex;
std::unordered_set<const void*> live_handles;  // guarded by live_handles_mutex

void initialize_once() {
    std::call_once(initialized, [] { log::create_logger(log::log_level::detailed, log_flush_interval); });
}

}  // namespace

kel_error_t create_handle(kel_protocol_t protocol, kel_handle_t& out) {
    // Runs before the protocol test, so a refused protocol starts the logger too.
    initialize_once();
    if (protocol != kel_p_tcp) return status_protocol_mismatch;
    auto* handle = new (std::nothrow) api_handle(default_request_timeout);
    if (handle == nullptr) return status_out_of_memory;
    {
        std::lock_guard lock(live_handles_mutex);
        live_handles.insert(handle);
    }
    out = reinterpret_cast<kel_handle_t>(handle);
    log::log(log::log_level::debug, boost::format("created new handle: %p") % static_cast<const void*>(handle));
    return status_ok;
}

kel_error_t destroy_handle(kel_handle_t handle) {
    if (handle == nullptr) return status_ok;
    bool live = false;
    {
        std::lock_guard lock(live_handles_mutex);
        // When two threads close the same handle, erase gives 1 to just one of them, so the delete
        // below runs once.
        live = live_handles.erase(handle) == 1;
    }
    if (live) delete reinterpret_cast<api_handle*>(handle);
    log::log(log::log_level::debug, boost::format("destroyed handle %p") % static_cast<const void*>(handle));
    log::flush();
    return status_ok;
}

// The lock ends on return, so the result stays usable only while no other thread closes the
// handle.
api_handle* live_handle(kel_handle_t handle) {
    std::lock_guard lock(live_handles_mutex);
    if (live_handles.count(handle) == 0) return nullptr;
    return reinterpret_cast<api_handle*>(handle);
}

void uninitialize() { log::shutdown(); }

}  // namespace kel::api
