/*
 * Ties each pointer handed out to a reference on the buffer behind it, so the bytes outlive the
 * call that produced them. copy() registers its new buffer through associate() and so passes the
 * same checks as a caller's own buffer.
 */
#include "network/handle/buffer_registry.hpp"

#include "core/log/log.hpp"

namespace kel {

namespace {

boost::system::error_code invalid_argument() {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

}  // namespace

boost::system::error_code buffer_registry::associate(const void* pointer, const shared_buffer& buffer) {
    if (pointer == nullptr || buffer == nullptr || buffer->empty()) return invalid_argument();
    const auto* p = static_cast<const std::uint8_t*>(pointer);
    if (p < buffer->begin() || p > buffer->end()) {
        log::log(log::log_level::error, boost::format("cannot associate %p with buffer %p as its out of range") %
                                            pointer % static_cast<const void*>(buffer->data()));
        return invalid_argument();
    }
    // The accessor holds the entry's write lock until it goes out of scope, so another thread
    // mapping the same pointer waits and sees the buffer already set.
    decltype(map_)::accessor entry;
    if (map_.insert(entry, pointer)) {
        entry->second = buffer;
        return {};
    }
    if (entry->second == buffer) return {};
    log::log(log::log_level::error,
             boost::format("cannot associate %p with buffer %p as its already associated with buffer %p") % pointer %
                 static_cast<const void*>(buffer->data()) % static_cast<const void*>(entry->second->data()));
    return {127, boost::system::generic_category()};
}

// Drops one reference: a buffer mapped under a second pointer stays alive.
void buffer_registry::release(const void* pointer) { map_.erase(pointer); }

boost::system::error_code buffer_registry::copy(const void* source, std::size_t size, const void*& out) {
    const auto* first = static_cast<const std::uint8_t*>(source);
    boost::system::error_code ec;
    shared_buffer bytes = make_buffer(first, first + size, ec);
    if (bytes == nullptr) return ec;
    ec = associate(bytes->data(), bytes);
    // The map's reference now keeps the bytes alive after the local one goes. On failure `out` is
    // left untouched.
    if (!ec) out = bytes->data();
    return ec;
}

}  // namespace kel
