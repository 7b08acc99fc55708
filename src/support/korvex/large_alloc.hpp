// Allocator for large arrays that scans read end to end or at random (binary
// codes and their column-wise copy): from 2 MB up, blocks are 2 MB aligned and
// marked for transparent huge pages, so a scan does not take a TLB miss every
// 4 KB. Where the kernel gives no huge pages the advice is ignored.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvex {

template <class T> struct LargeAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    LargeAllocator() noexcept = default;
    template <class U> LargeAllocator(const LargeAllocator<U> &) noexcept {}

    T *allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHugePage)
            throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage)
            return static_cast<T *>(::operator new(bytes));
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void *p = std::aligned_alloc(kHugePage, rounded);
        if (!p)
            throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: the memory is usable either way
#endif
        return static_cast<T *>(p);
    }
    // n is the count given to allocate, so it tells which path the block took.
    void deallocate(T *p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugePage)
            ::operator delete(p);
        else
            std::free(p);
    }
    template <class U> bool operator==(const LargeAllocator<U> &) const noexcept { return true; }
    template <class U> bool operator!=(const LargeAllocator<U> &) const noexcept { return false; }
};

}  // namespace korvex
