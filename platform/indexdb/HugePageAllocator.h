// HugePageAllocator gives a container its large blocks on huge pages. A first touch of fresh memory
// costs a page fault per 4 KB, dear on a virtual machine, and a block the allocator maps for a
// large request is fresh memory every time: a batch of a job's 65,000 GUID rows took some 400
// faults as it was written. A block of kHugeFrom bytes or more is therefore made whole huge pages,
// aligned to one, and asked for on huge pages (madvise) where the system offers them on request:
// a fault per 2 MB. Only speed depends on it: a system without them ignores the request. Smaller
// blocks come from the allocator as usual.
//
// Stateless: any two allocators of it are equal. Thread rules: those of malloc.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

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

}  // namespace I2
