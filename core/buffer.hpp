// kel::buffer, the byte buffer that carries entry contents and wire payloads.
//
// Contents of up to 32 bytes live inside the buffer object; larger ones live
// in one heap block of exactly their size, 32-byte aligned, taken from the
// Allocator policy. There is no capacity: shrinking keeps the block, growing
// past the current size takes a new block of exactly the new size. A shared
// buffer made by make_buffer_in_one_block keeps larger contents inline too,
// in inline storage that runs on past the object into the same allocation.
//
// Buffers that travel between components are held by a shared_buffer and
// only read once shared. A buffer being filled belongs to one thread.
//
// Allocation failure is always reported: allocate() returns null, the other
// operations return the generic error "not enough memory" and keep the
// buffer as it was.
#pragma once

#include "core/errors.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace kel {

struct shared_buffer_factory;

// The allocator policy of every buffer in the system: aligned blocks from
// the scalable allocator of TBB. Returns null when the block cannot be had.
struct scalable_allocator {
    static void* allocate(std::uint64_t size, std::size_t alignment) noexcept;
    static void deallocate(void* block) noexcept;
};

template <class Allocator>
class buffer {
public:
    static constexpr std::uint64_t inline_capacity = 32;
    static constexpr std::size_t heap_alignment = 32;

    buffer() noexcept = default;
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    buffer(buffer&& source) noexcept { *this = std::move(source); }
    ~buffer() { release(); }

    // Takes the contents of `source`, which is left empty. Inline contents
    // are copied into this buffer's own inline storage, or into a heap block
    // when they ran on past the source object (make_buffer_in_one_block);
    // running out of memory then ends the program.
    buffer& operator=(buffer&& source) noexcept {
        if (this == &source) {
            return *this;
        }
        release();
        if (source.is_inline()) {
            const std::uint64_t n = source.size();
            if (n == 0) {
                source.begin_ = source.end_ = nullptr;
                return *this;
            }
            if (allocate(n) == nullptr) {
                std::terminate();
            }
            std::memcpy(begin_, source.inline_, n);
            source.begin_ = source.end_ = nullptr;
            return *this;
        }
        begin_ = source.begin_;
        end_ = source.end_;
        source.begin_ = source.end_ = nullptr;
        return *this;
    }

    std::uint8_t* data() noexcept { return begin_; }
    const std::uint8_t* data() const noexcept { return begin_; }
    std::uint8_t* begin() noexcept { return begin_; }
    std::uint8_t* end() noexcept { return end_; }
    const std::uint8_t* begin() const noexcept { return begin_; }
    const std::uint8_t* end() const noexcept { return end_; }
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(end_ - begin_); }
    bool empty() const noexcept { return begin_ == end_; }

    // Gives a buffer that holds no storage room for `size` bytes and returns
    // it; null for size 0 and when the allocator fails (buffer left empty).
    // REQUIRES: the buffer holds no heap block.
    std::uint8_t* allocate(std::uint64_t size) noexcept {
        if (size == 0) {
            return nullptr;
        }
        if (size <= inline_capacity) {
            begin_ = inline_;
        } else {
            begin_ = static_cast<std::uint8_t*>(allocate_block(size));
            if (begin_ == nullptr) {
                end_ = nullptr;
                return nullptr;
            }
        }
        end_ = begin_ + size;
        return begin_;
    }

    // Changes the size without allocating when it can: any shrink, and growth
    // within the inline storage. Returns false, changing nothing, otherwise.
    bool try_resize_in_place(std::uint64_t size) noexcept {
        const std::uint64_t current = this->size();
        if (size <= current) {
            end_ = begin_ + size;
            return true;
        }
        if ((begin_ == nullptr || begin_ == inline_) && size <= inline_capacity) {
            begin_ = inline_;
            end_ = inline_ + size;
            return true;
        }
        return false;
    }

    // Keeps the first min(old, new) bytes.
    boost::system::error_code resize(std::uint64_t size) noexcept { return grow(size, true); }

    // Like resize(), but the contents are unspecified where new storage was
    // taken.
    boost::system::error_code reallocate(std::uint64_t size) noexcept { return grow(size, false); }

    // Makes the contents a copy of [first, last). On failure the buffer keeps
    // its previous contents.
    boost::system::error_code assign(const std::uint8_t* first, const std::uint8_t* last) noexcept {
        const std::uint64_t n = static_cast<std::uint64_t>(last - first);
        if (!try_resize_in_place(n)) {
            buffer fresh;
            if (fresh.allocate(n) == nullptr) {
                return out_of_memory_error();
            }
            *this = std::move(fresh);
        }
        if (n > 0) {
            std::memmove(begin_, first, n);
        }
        return {};
    }

private:
    friend shared_buffer_factory;

    // Makes the buffer's contents the `size` bytes of inline storage that
    // begin at inline_ and run on past the object. REQUIRES: the allocation
    // that holds the object holds them too; size > 0.
    void adopt_extended_inline(std::uint64_t size) noexcept {
        begin_ = inline_;
        end_ = inline_ + size;
    }

    // A size the platform cannot address counts as a failed allocation.
    static void* allocate_block(std::uint64_t size) noexcept {
        if (size > std::numeric_limits<std::size_t>::max()) {
            return nullptr;
        }
        return Allocator::allocate(size, heap_alignment);
    }

    bool is_inline() const noexcept { return begin_ == inline_; }

    void release() noexcept {
        if (begin_ != nullptr && begin_ != inline_) {
            Allocator::deallocate(begin_);
        }
        begin_ = end_ = nullptr;
    }

    boost::system::error_code grow(std::uint64_t size, bool keep_contents) noexcept {
        if (try_resize_in_place(size)) {
            return {};
        }
        buffer fresh;
        if (fresh.allocate(size) == nullptr) {
            return out_of_memory_error();
        }
        if (keep_contents && !empty()) {
            std::memcpy(fresh.begin_, begin_, this->size());
        }
        *this = std::move(fresh);
        return {};
    }

    std::uint8_t* begin_ = nullptr;
    std::uint8_t* end_ = nullptr;
    // Last, so that make_buffer_in_one_block can let it run on.
    std::uint8_t inline_[inline_capacity];
};

template <class Allocator>
bool operator==(const buffer<Allocator>& a, const buffer<Allocator>& b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

template <class Allocator>
bool operator!=(const buffer<Allocator>& a, const buffer<Allocator>& b) noexcept {
    return !(a == b);
}

namespace detail {

// The block a shared buffer lives in: the count of handles that share it,
// which allocator it came from, and the buffer, last so that its inline
// storage can run on past the block's object (make_buffer_in_one_block).
struct shared_buffer_block {
    enum class source : std::uint32_t { scalable, c_library };

    explicit shared_buffer_block(source from) noexcept : from(from) {}

    std::atomic<std::uint32_t> handles{1};
    const source from;
    buffer<scalable_allocator> bytes;
};

// Destroys the buffer and frees its block.
void free_shared_buffer_block(shared_buffer_block* block) noexcept;

}  // namespace detail

// A counted handle on a buffer that travels between components: copies
// share the buffer, the last one to go frees it. A handle is one pointer and
// the count sits in the buffer's own block, for a node keeps two of these
// per entry.
class shared_buffer {
public:
    using element_type = buffer<scalable_allocator>;

    constexpr shared_buffer() noexcept = default;
    constexpr shared_buffer(std::nullptr_t) noexcept {}
    shared_buffer(const shared_buffer& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) block_->handles.fetch_add(1, std::memory_order_relaxed);
    }
    shared_buffer(shared_buffer&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    shared_buffer& operator=(const shared_buffer& other) noexcept {
        shared_buffer(other).swap(*this);
        return *this;
    }
    shared_buffer& operator=(shared_buffer&& other) noexcept {
        shared_buffer(std::move(other)).swap(*this);
        return *this;
    }
    ~shared_buffer() { reset(); }

    void reset() noexcept {
        detail::shared_buffer_block* const block = std::exchange(block_, nullptr);
        if (block != nullptr && block->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            detail::free_shared_buffer_block(block);
        }
    }
    void swap(shared_buffer& other) noexcept { std::swap(block_, other.block_); }

    element_type* get() const noexcept { return block_ != nullptr ? &block_->bytes : nullptr; }
    element_type& operator*() const noexcept { return block_->bytes; }
    element_type* operator->() const noexcept { return &block_->bytes; }
    explicit operator bool() const noexcept { return block_ != nullptr; }
    // The handles that share the buffer, this one included; 0 for none.
    std::uint32_t use_count() const noexcept {
        return block_ != nullptr ? block_->handles.load(std::memory_order_acquire) : 0;
    }

    friend bool operator==(const shared_buffer& a, const shared_buffer& b) noexcept { return a.block_ == b.block_; }
    friend bool operator!=(const shared_buffer& a, const shared_buffer& b) noexcept { return a.block_ != b.block_; }

private:
    friend shared_buffer_factory;

    // Takes over the one handle a new block starts with.
    explicit shared_buffer(detail::shared_buffer_block* adopted) noexcept : block_(adopted) {}

    detail::shared_buffer_block* block_ = nullptr;
};

// Factories of shared buffers; each makes the buffer and its count in one
// block (not padded to cache lines: a node holds two of these per entry).
// All return null when memory runs out, and the sized forms then also set
// `ec` to "not enough memory"; a buffer they return always has the size
// asked for.
shared_buffer make_buffer() noexcept;
shared_buffer make_buffer(std::uint64_t size, boost::system::error_code& ec) noexcept;
shared_buffer make_buffer(const std::uint8_t* first, const std::uint8_t* last, boost::system::error_code& ec) noexcept;
// A copy of [first, last) in one block with the buffer and its count
// (contents of more than 32 bytes 8-byte aligned): one block per entry
// content instead of two, taken from the C library's malloc or the scalable
// allocator, whichever rounds its size up less. For bytes that are only read
// once shared; moving from the buffer copies them.
shared_buffer make_buffer_in_one_block(const std::uint8_t* first, const std::uint8_t* last,
                                       boost::system::error_code& ec) noexcept;

}  // namespace kel
