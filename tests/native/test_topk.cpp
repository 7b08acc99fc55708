// Working lists of the exact rerank kernels (src/kernels/topk.hpp).
#include "check.hpp"
#include "topk.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace tk = korvex::topk;

namespace {

// A k-slot working list whose distances and ids are set by fill_empty before any offer, so slots
// no offer reaches keep EMPTY_DIST and EMPTY_ID.
struct List {
    std::vector<int32_t> dists, ids;
    explicit List(int32_t k) : dists(k), ids(k) { tk::fill_empty(dists.data(), ids.data(), k); }
};

// Offers each distance with its index as id, then heap_sort turns the heap into ascending order
// with empty slots last.
List heap_of(const std::vector<int32_t> &offers, int32_t k) {
    List l(k);
    for (size_t i = 0; i < offers.size(); ++i)
        tk::heap_offer(l.dists.data(), l.ids.data(), k, offers[i], static_cast<int32_t>(i));
    tk::heap_sort(l.dists.data(), l.ids.data(), k);
    return l;
}

// No final sort here: sorted_offer keeps the list ordered after every offer.
List sorted_of(const std::vector<int32_t> &offers, int32_t k) {
    List l(k);
    for (size_t i = 0; i < offers.size(); ++i)
        tk::sorted_offer(l.dists.data(), l.ids.data(), k, offers[i], static_cast<int32_t>(i));
    return l;
}

// Values lie in [0, distinct - 1], so a small distinct forces many ties; distinct 1 makes every
// offer 0.
std::vector<int32_t> random_offers(std::mt19937 &rng, size_t n, int32_t distinct) {
    std::uniform_int_distribution<int32_t> d(0, distinct - 1);
    std::vector<int32_t> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

}  // namespace

TEST(topk_empty_slots_pad_the_end) {
    for (int32_t k : {1, 3, 8}) {
        List heap = heap_of({5, 1}, k), sorted = sorted_of({5, 1}, k);
        for (const List *l : {&heap, &sorted}) {
            // Only two offers, so with k = 1 just one slot is used and the padding loop does
            // nothing.
            const int32_t used = std::min<int32_t>(k, 2);
            CHECK_EQ(l->ids[0], 1);
            for (int32_t i = used; i < k; ++i) {
                CHECK_EQ(l->dists[i], tk::EMPTY_DIST);
                CHECK_EQ(l->ids[i], tk::EMPTY_ID);
            }
        }
    }
    List none = heap_of({}, 4);
    CHECK_EQ(none.ids, std::vector<int32_t>(4, tk::EMPTY_ID));
}

TEST(topk_tie_orders_are_part_of_the_contract) {
    // The heap keeps its own order among equal distances; the sorted list keeps
    // arrival order; a distance equal to the current worst is never admitted.
    CHECK_EQ(heap_of({4, 4, 4, 4}, 4).ids, (std::vector<int32_t>{1, 2, 0, 3}));
    CHECK_EQ(sorted_of({4, 4, 4, 4}, 4).ids, (std::vector<int32_t>{0, 1, 2, 3}));
    // After three offers the list holds 1, 9, 9; offer 0 then evicts one 9: the heap drops id 0,
    // the sorted list drops the later arrival, id 1.
    CHECK_EQ(heap_of({9, 9, 1, 0}, 3).ids, (std::vector<int32_t>{3, 2, 1}));
    CHECK_EQ(sorted_of({9, 9, 1, 0}, 3).ids, (std::vector<int32_t>{3, 2, 0}));
    // The later 25s only equal the worst kept distance, so neither replaces id 0.
    CHECK_EQ(heap_of({25, 25, 25}, 1).ids, (std::vector<int32_t>{0}));
    CHECK_EQ(sorted_of({25, 25, 25}, 1).ids, (std::vector<int32_t>{0}));
}

TEST(topk_sorted_list_is_a_stable_selection) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        const int32_t k = 1 + round % 17;
        // The offer count runs from 0 to 49, so round 0 checks an empty input.
        const auto offers = random_offers(rng, static_cast<size_t>(round % 50), 1 + round % 7);
        std::vector<int32_t> order(offers.size());
        std::iota(order.begin(), order.end(), 0);
        // A stable sort of indices by distance gives the expected ids, ties in arrival order.
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return offers[a] < offers[b]; });
        List l = sorted_of(offers, k);
        for (int32_t i = 0; i < k; ++i) {
            const bool used = i < static_cast<int32_t>(order.size());
            CHECK_EQ(l.ids[i], used ? order[i] : tk::EMPTY_ID);
            CHECK_EQ(l.dists[i], used ? offers[order[i]] : tk::EMPTY_DIST);
        }
    }
}

TEST(topk_heap_keeps_the_k_smallest_and_sorts_them) {
    std::mt19937 rng(12);
    for (int round = 0; round < 200; ++round) {
        const int32_t k = 1 + round % 13;
        const auto offers = random_offers(rng, static_cast<size_t>(round % 60), 1 + round % 9);
        List l = heap_of(offers, k);
        // The heap promises no order among ties, so distances are compared as a whole and ids are
        // checked one by one.
        std::vector<int32_t> want = offers;
        std::sort(want.begin(), want.end());
        // Pads with EMPTY_DIST when there are fewer than k offers, or cuts to the k smallest.
        want.resize(static_cast<size_t>(k), tk::EMPTY_DIST);
        CHECK_EQ(l.dists, want);
        std::vector<int32_t> seen;
        for (int32_t i = 0; i < k; ++i) {
            if (l.ids[i] == tk::EMPTY_ID)
                continue;
            CHECK_EQ(offers[static_cast<size_t>(l.ids[i])], l.dists[i]);  // each id carries its own distance
            seen.push_back(l.ids[i]);
        }
        std::sort(seen.begin(), seen.end());
        // Sorted ids with no equal neighbours: no offer was kept twice.
        CHECK(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
    }
}
