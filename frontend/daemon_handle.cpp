/*
 * Opens, configures and closes a client-library handle and wraps the library's calls on it. The
 * calls that return one buffer pass their status and output pointers through take(), which makes
 * an owner that frees the buffer; the alias list is copied into strings and freed on the spot.
 * connect() comes first, since the calls use the handle it stored.
 */
#include "frontend/daemon_handle.hpp"

#include <new>

namespace kel {

kel_error_t daemon_handle::connect(const std::string& host, std::uint16_t port) {
    close();
    kel_handle_t opened = nullptr;
    // Until the connection stands the new handle lives only in `opened`, so handle_ stays null on
    // each failing path.
    if (const kel_error_t status = kel_open(&opened, kel_p_tcp)) return status;
    kel_error_t status = kel_set_option(opened, kel_o_operation_timeout, static_cast<int>(timeout_.count()));
    // Runs only when the option was accepted, so `status` keeps the first failure and one
    // kel_close below serves both steps.
    if (status == 0) status = kel_connect(opened, host.c_str(), port);
    if (status != 0) {
        kel_close(opened);
        return status;
    }
    handle_ = opened;
    return 0;
}

void daemon_handle::close() noexcept {
    if (handle_ == nullptr) return;
    kel_close(handle_);
    handle_ = nullptr;
}

// The owner keeps the handle held now and frees through it, so a buffer should be dropped before
// the holder closes or reconnects.
api_buffer daemon_handle::take(kel_error_t status, const void* data, std::size_t size) const noexcept {
    api_buffer buffer(handle_, data, size);
    if (status != 0) return {};  // `buffer` gives back what came with the failure
    return buffer;
}

api_buffer daemon_handle::get(const std::string& alias, kel_error_t& status) const {
    // Null and 0 to start with, so that a call that sets neither yields an empty owner.
    const void* data = nullptr;
    std::size_t size = 0;
    status = kel_get_buffer(handle_, alias.c_str(), &data, &size);
    return take(status, data, size);
}

api_buffer daemon_handle::get_update(const std::string& alias, const void* data, std::size_t size, time_t expiry,
                                     kel_error_t& status) const {
    const void* previous = nullptr;
    std::size_t previous_size = 0;
    status = kel_get_buffer_update(handle_, alias.c_str(), data, size, expiry, &previous, &previous_size);
    return take(status, previous, previous_size);
}

api_buffer daemon_handle::compare_and_swap(const std::string& alias, const void* data, std::size_t size,
                                           const void* comparand, std::size_t comparand_size, time_t expiry,
                                           kel_error_t& status) const {
    const void* previous = nullptr;
    std::size_t previous_size = 0;
    status = kel_compare_and_swap(handle_, alias.c_str(), data, size, comparand, comparand_size, expiry,
                                  &previous, &previous_size);
    return take(status, previous, previous_size);
}

std::vector<std::string> daemon_handle::prefix_get(const std::string& prefix, kel_error_t& status) const {
    const char** results = nullptr;
    std::size_t count = 0;
    status = kel_prefix_get(handle_, prefix.c_str(), &results, &count);
    std::vector<std::string> aliases;
    // No list means nothing to copy or free; `status` still tells a failure from a search without
    // matches.
    if (results == nullptr) return aliases;
    if (status == 0) {
        // Caught here because an exception leaving the function would skip kel_free_results;
        // strings already copied are dropped, so the caller never sees part of the list.
        try {
            aliases.assign(results, results + count);
        } catch (const std::bad_alloc&) {
            aliases.clear();
            status = kel_e_out_of_memory;
        }
    }
    kel_free_results(handle_, results, count);
    return aliases;
}

api_buffer daemon_handle::node_document(node_document_function function, const kel_remote_node_t& node,
                                        kel_error_t& status) const {
    const char* data = nullptr;
    std::size_t size = 0;
    status = function(handle_, &node, &data, &size);
    return take(status, data, size);
}

}  // namespace kel
