// HugePageAllocator gives a container its large blocks on huge pages. A first touch of fresh memory
// costs a page fault per 4 KB, dear on a virtual machine, and a block the allocator maps for a
// large request is fresh memory every time: a batch of a job's 65,000 GUID rows took some 400
// faults as it was written. A block of kHugeFrom bytes or more is therefore made whole huge pages,
// aligned to one, and asked for on huge pages (madvise) where the system offers them on request:
// a fault per 2 MB. Only speed depends on it: a system without them ignores the request. Smaller
// blocks come from the allocator as usual.
//
// HugePageBlock is a block of the same kind that grows keeping its contents: its pages move to the
// grown block without a copy, so that only the part added is fresh memory, where a container's
// growth touches a whole new block and leaves the old one behind.
//
// HugePageAllocator is stateless: any two allocators of it are equal. Thread rules: those of malloc;
// a HugePageBlock is owned by one thread at a time.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace I2 {

inline constexpr size_t kHugePage = size_t{2} << 20;
// A block this large is worth a huge page: it would take at least 64 faults in 4 KB pages.
inline constexpr size_t kHugeFrom = kHugePage / 8;

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        size_t bytes = count * sizeof(T);
        void* block = nullptr;
        if (bytes < kHugeFrom) {
            block = std::malloc(bytes == 0 ? 1 : bytes);
        } else {
            bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            block = std::aligned_alloc(kHugePage, bytes);
            if (block != nullptr) (void)::madvise(block, bytes, MADV_HUGEPAGE);
        }
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) noexcept { std::free(block); }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

// A block of count values of T, each zero bytes until written, in a mapping of its own (whole huge
// pages from kHugeFrom bytes, aligned to one). T is copied as bytes, and zero bytes are its empty
// value.
template <class T>
class HugePageBlock {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HugePageBlock() = default;
    // Throws std::bad_alloc when the system has no memory to map.
    explicit HugePageBlock(size_t count) {
        if (count == 0) return;
        m_bytes = MappedBytesOf(count);
        m_values = static_cast<T*>(MapAligned(m_bytes));
        if (m_values == nullptr) throw std::bad_alloc();
        Populate(m_values, m_bytes);
        m_count = count;
    }
    HugePageBlock(const HugePageBlock&) = delete;
    HugePageBlock& operator=(const HugePageBlock&) = delete;
    ~HugePageBlock() {
        if (m_values != nullptr) (void)::munmap(m_values, m_bytes);  // nothing to do when it fails
    }

    void swap(HugePageBlock& other) noexcept {
        std::swap(m_values, other.m_values);
        std::swap(m_count, other.m_count);
        std::swap(m_bytes, other.m_bytes);
    }
    T* data() { return m_values; }
    const T* data() const { return m_values; }
    T& operator[](size_t at) { return m_values[at]; }
    const T& operator[](size_t at) const { return m_values[at]; }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }

    // Makes the block count values, the first size() as they were and the others zero bytes, with
    // data() moved where the mapping had to move. False (the block as it was) when the system
    // refuses. REQUIRES: count >= size().
    bool Grow(size_t count) {
        if (m_values == nullptr) {
            HugePageBlock grown(count);
            swap(grown);
            return true;
        }
        const size_t bytes = MappedBytesOf(count);
        if (bytes > m_bytes && !Remap(bytes)) return false;
        m_count = count;
        return true;
    }

private:
    static size_t MappedBytesOf(size_t count) {
        if (count > static_cast<size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = count * sizeof(T);
        const size_t unit = bytes < kHugeFrom ? size_t{4096} : kHugePage;
        return (bytes + unit - 1) / unit * unit;
    }
    // A fresh mapping of bytes, aligned to a huge page when it takes them; null when refused.
    static void* MapAligned(size_t bytes) {
        const bool huge = bytes >= kHugeFrom;
        const size_t mapped = huge ? bytes + kHugePage : bytes;
        void* block = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        if (!huge) return block;
        // The huge-page-aligned part is kept, what lies on either side of it given back.
        const uintptr_t start = reinterpret_cast<uintptr_t>(block);
        const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
        if (aligned > start) (void)::munmap(block, aligned - start);  // a part of a mapping: cannot fail
        const size_t after = start + mapped - (aligned + bytes);
        if (after > 0) (void)::munmap(reinterpret_cast<void*>(aligned + bytes), after);
        (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // a hint only
        return reinterpret_cast<void*>(aligned);
    }
    // Gives the pages their memory now, writable. A block is read before it is written (a probe
    // looks for a free slot first): a page first read is the shared zero page, and its first write
    // then faults again to copy it, where the huge pages' allocator also drained every processor's
    // free lists. Only speed depends on it: where the system does not offer it, pages fault in as
    // they are touched.
    static void Populate(void* from, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
        (void)::madvise(from, bytes, MADV_POPULATE_WRITE);
#else
        (void)from;
        (void)bytes;
#endif
    }
    // Grows the mapping to bytes: in place where the addresses after it are free and the block
    // needs no other alignment, else its pages move to a fresh aligned mapping of bytes. A block of
    // small pages growing onto huge ones is copied instead: its pages, moved, would keep the first
    // huge page of the grown block from being one.
    bool Remap(size_t bytes) {
        const bool aligned = reinterpret_cast<uintptr_t>(m_values) % kHugePage == 0;
        if (!aligned && bytes >= kHugeFrom) return CopyTo(bytes);
        void* grown = ::mremap(m_values, m_bytes, bytes, 0);
        if (grown == MAP_FAILED) {
            void* target = MapAligned(bytes);
            if (target == nullptr) return false;
            grown = ::mremap(m_values, m_bytes, m_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
            if (grown == MAP_FAILED) {
                (void)::munmap(target, bytes);  // the block stays where it was
                return false;
            }
        }
        if (bytes >= kHugeFrom) (void)::madvise(grown, bytes, MADV_HUGEPAGE);  // a hint only
        Populate(static_cast<char*>(grown) + m_bytes, bytes - m_bytes);
        m_values = static_cast<T*>(grown);
        m_bytes = bytes;
        return true;
    }
    bool CopyTo(size_t bytes) {
        void* target = MapAligned(bytes);
        if (target == nullptr) return false;
        Populate(target, bytes);
        std::memcpy(target, m_values, m_count * sizeof(T));
        (void)::munmap(m_values, m_bytes);  // nothing to do when it fails
        m_values = static_cast<T*>(target);
        m_bytes = bytes;
        return true;
    }

    T* m_values = nullptr;
    size_t m_count = 0;
    size_t m_bytes = 0;  // of the mapping: m_count values rounded up to its pages
};

}  // namespace I2
