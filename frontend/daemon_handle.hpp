// kel::daemon_handle: the holder of one client-library handle, shared by the
// shell and the HTTP bridge.
//
// It opens a handle, gives it the holder's time-out, connects it to one node
// and closes it with kel_close whenever it is given up: by connect, by close
// or by destruction, on every path. The operations that hand out library
// buffers return them in owners that give them back, so nothing stays with
// the handle; a buffer that comes with a failure status is given back as
// well. Every failure is returned as the library's status; nothing throws
// but memory exhaustion. One thread at a time uses a holder.
//
// Programs that use it link the kel_api library themselves.
#pragma once

#include "api/kel_api.h"
#include "frontend/api_buffer.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kel {

class daemon_handle {
public:
    // `timeout` is given to every new handle before it connects.
    explicit daemon_handle(std::chrono::milliseconds timeout = std::chrono::seconds(60)) noexcept
        : timeout_(timeout) {}
    ~daemon_handle() { close(); }
    daemon_handle(const daemon_handle&) = delete;
    daemon_handle& operator=(const daemon_handle&) = delete;

    // Closes a held handle first, then opens, configures and connects a new
    // one, kept only when every step succeeded. Returns the failed step's
    // status, 0 on success; after a failure no handle is held.
    kel_error_t connect(const std::string& host, std::uint16_t port);

    // Closes a held handle; nothing when none is held.
    void close() noexcept;

    // The held handle (null when none), for the library's other functions.
    kel_handle_t handle() const noexcept { return handle_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

    // kel_get_buffer: the entry's content.
    api_buffer get(const std::string& alias, kel_error_t& status) const;
    // kel_get_buffer_update: the content before the update.
    api_buffer get_update(const std::string& alias, const void* data, std::size_t size, time_t expiry,
                          kel_error_t& status) const;
    // kel_compare_and_swap: the content the entry had before the call.
    api_buffer compare_and_swap(const std::string& alias, const void* data, std::size_t size,
                                const void* comparand, std::size_t comparand_size, time_t expiry,
                                kel_error_t& status) const;
    // kel_prefix_get: the aliases in the library's order. Memory exhausted
    // while copying them gives the out-of-memory status and no aliases.
    std::vector<std::string> prefix_get(const std::string& prefix, kel_error_t& status) const;

    using node_document_function = kel_error_t (*)(kel_handle_t, const kel_remote_node_t*, const char**, std::size_t*);
    // One of kel_node_status, kel_node_config, kel_node_topology: the buffer
    // as the library hands it out (JSON text and a terminating zero that its
    // size counts), empty after a failure. A success may still bring a null
    // or zero-sized buffer, which the owner shows as empty.
    api_buffer node_document(node_document_function function, const kel_remote_node_t& node, kel_error_t& status) const;

private:
    // Owns whatever the library handed out; only a success shows it.
    api_buffer take(kel_error_t status, const void* data, std::size_t size) const noexcept;

    kel_handle_t handle_ = nullptr;
    std::chrono::milliseconds timeout_;
};

}  // namespace kel
