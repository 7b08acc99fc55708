// The allocator of the binary stage's large arrays (korvex/large_alloc.hpp): small
// and large blocks both hold their contents through growth, copies and swaps;
// large ones are 2 MB aligned; an impossible size fails cleanly.
#include "check.hpp"
#include "korvex/large_alloc.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

using Words = std::vector<uint64_t, korvex::LargeAllocator<uint64_t>>;

TEST(large_allocator_keeps_contents_and_aligns_large_blocks) {
    constexpr size_t kPage = korvex::LargeAllocator<uint64_t>::kHugePage;
    Words w;
    // Grows from small blocks through the threshold and back down.
    for (size_t n : {size_t(1), size_t(1000), kPage / 8 - 1, kPage / 8, kPage / 8 + 1, 3 * kPage / 8 + 5, size_t(7)}) {
        const size_t old = w.size();
        w.resize(n);
        for (size_t i = old; i < n; ++i)
            w[i] = i * 0x9E3779B97F4A7C15ull;
        bool same = true;
        for (size_t i = 0; i < n; ++i)
            same = same && w[i] == i * 0x9E3779B97F4A7C15ull;
        CHECK(same);
        w.shrink_to_fit();
        if (n * 8 >= kPage)
            CHECK_EQ(reinterpret_cast<uintptr_t>(w.data()) % kPage, uintptr_t(0));
    }
    Words big(kPage / 4, 7), copy = big, other;
    other.swap(copy);
    CHECK(other == big);
    CHECK(copy.empty());
    bool refused = false;
    try {
        korvex::LargeAllocator<uint64_t>().allocate(std::numeric_limits<size_t>::max() / 8);
    } catch (const std::bad_alloc &) {
        refused = true;
    }
    CHECK(refused);
}
