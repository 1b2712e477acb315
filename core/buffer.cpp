#include "core/buffer.hpp"

#include <tbb/scalable_allocator.h>

#include <new>

namespace kel {
namespace {

shared_buffer no_buffer(boost::system::error_code& ec) noexcept {
    ec = out_of_memory_error();
    return nullptr;
}

}  // namespace

void* scalable_allocator::allocate(std::uint64_t size, std::size_t alignment) noexcept {
    return scalable_aligned_malloc(static_cast<std::size_t>(size), alignment);
}

void scalable_allocator::deallocate(void* block) noexcept { scalable_aligned_free(block); }

shared_buffer make_buffer() noexcept {
    try {
        return std::allocate_shared<buffer<scalable_allocator>>(
            tbb::scalable_allocator<buffer<scalable_allocator>>());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

shared_buffer make_buffer(std::uint64_t size, boost::system::error_code& ec) noexcept {
    shared_buffer result = make_buffer();
    if (result == nullptr || (size > 0 && result->allocate(size) == nullptr)) {
        return no_buffer(ec);
    }
    ec.clear();
    return result;
}

shared_buffer make_buffer(const std::uint8_t* first, const std::uint8_t* last, boost::system::error_code& ec) noexcept {
    shared_buffer result = make_buffer();
    if (result == nullptr) {
        return no_buffer(ec);
    }
    ec = result->assign(first, last);
    return ec ? nullptr : result;
}

}  // namespace kel
