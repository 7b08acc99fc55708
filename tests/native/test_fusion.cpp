// Weighted reciprocal rank fusion rows (src/kernels/fusion_kernel.hpp).
#include "check.hpp"
#include "fusion_kernel.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace fu = korvex::fusion;

namespace {

struct Row {
    std::vector<int64_t> ids;
    std::vector<double> scores;
};

Row fuse(const std::vector<int64_t> &text, const std::vector<int64_t> &vec, int64_t constant, double a_text,
         double a_vec, bool skip_negative, int64_t top_k, fu::Scratch *reuse = nullptr) {
    fu::Scratch own;
    fu::Scratch &s = reuse ? *reuse : own;
    if (!reuse)
        s.reserve(text.size() + vec.size());
    Row r{std::vector<int64_t>(static_cast<size_t>(top_k)), std::vector<double>(static_cast<size_t>(top_k))};
    fu::fuse_pair_row(s, text.data(), static_cast<int64_t>(text.size()), vec.data(), static_cast<int64_t>(vec.size()),
                      constant, a_text, a_vec, skip_negative, top_k, r.ids.data(), r.scores.data());
    return r;
}

// Reference: the same sums in the same order, ranked by score then first sight.
Row reference(const std::vector<int64_t> &text, const std::vector<int64_t> &vec, int64_t constant, double a_text,
              double a_vec, bool skip_negative, int64_t top_k) {
    std::map<int64_t, std::pair<double, size_t>> acc;
    std::vector<int64_t> order;
    auto add = [&](const std::vector<int64_t> &list, double w) {
        int64_t rank = 0;
        for (int64_t id : list) {
            if (id < 0) {
                rank += skip_negative ? 0 : 1;
                continue;
            }
            auto it = acc.find(id);
            if (it == acc.end()) {
                it = acc.emplace(id, std::make_pair(0.0, order.size())).first;
                order.push_back(id);
            }
            it->second.first = it->second.first + w / static_cast<double>(constant + rank + 1);
            ++rank;
        }
    };
    add(text, a_text);
    add(vec, a_vec);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return acc[a].first > acc[b].first; });
    Row r;
    for (int64_t i = 0; i < top_k; ++i) {
        const bool used = i < static_cast<int64_t>(order.size());
        r.ids.push_back(used ? order[static_cast<size_t>(i)] : -1);
        r.scores.push_back(used ? acc[order[static_cast<size_t>(i)]].first : 0.0);
    }
    return r;
}

}  // namespace

TEST(fusion_pads_and_skips_negative_ids) {
    Row r = fuse({3, 1, -1}, {1}, 0, 1.0, 1.0, true, 4);
    CHECK_EQ(r.ids, (std::vector<int64_t>{1, 3, -1, -1}));
    CHECK_EQ(r.scores, (std::vector<double>{0.5 + 1.0, 1.0, 0.0, 0.0}));
    // Without skipping, padding still takes up its rank.
    Row kept = fuse({-1, 3}, {}, 0, 1.0, 1.0, false, 2);
    CHECK_EQ(kept.ids, (std::vector<int64_t>{3, -1}));
    CHECK_EQ(kept.scores[0], 0.5);
    CHECK_EQ(fuse({-1, 3}, {}, 0, 1.0, 1.0, true, 1).scores[0], 1.0);
    CHECK_EQ(fuse({}, {}, 60, 1.0, 1.0, true, 3).ids, (std::vector<int64_t>{-1, -1, -1}));
    CHECK(fuse({1, 2}, {2}, 60, 1.0, 1.0, true, 0).ids.empty());
}

TEST(fusion_equal_scores_keep_first_seen_order) {
    // 9 scores 2/1; 7 (text, 1/1) and 8 (vector, 2/2) tie and 7 was seen first.
    Row r = fuse({7, 5}, {9, 8}, 0, 1.0, 2.0, true, 4);
    CHECK_EQ(r.ids, (std::vector<int64_t>{9, 7, 8, 5}));
    Row same = fuse({4}, {2}, 0, 1.0, 1.0, true, 2);
    CHECK_EQ(same.ids, (std::vector<int64_t>{4, 2}));
}

TEST(fusion_matches_reference_and_reuses_scratch) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int64_t> id(-1, 40);
    fu::Scratch shared;
    shared.reserve(60);
    for (int round = 0; round < 300; ++round) {
        std::vector<int64_t> text(static_cast<size_t>(round % 31)), vec(static_cast<size_t>(round % 29));
        for (auto &x : text)
            x = id(rng);
        for (auto &x : vec)
            x = id(rng);
        const bool skip = round % 2 == 0;
        const int64_t top_k = round % 25;
        Row want = reference(text, vec, round % 5, 0.1, 1.0, skip, top_k);
        Row got = fuse(text, vec, round % 5, 0.1, 1.0, skip, top_k, &shared);  // one scratch for every row
        CHECK_EQ(got.ids, want.ids);
        CHECK_EQ(got.scores, want.scores);  // bit-identical: same additions in the same order
    }
}

TEST(fusion_across_shards) {
    // Two shards, one query, offsets 0 and 100. Text scores are divided by the
    // query's best text score over every shard; vector distances rank as they are.
    const int64_t offsets[2] = {0, 100};
    const int64_t text_ids[2][2] = {{0, 1}, {0, -1}};
    const double text_scores[2][2] = {{2.0, 1.0}, {4.0, 0.0}};
    const int64_t vec_ids[2][1] = {{1}, {0}};
    const float vec_vals[2][1] = {{0.5f}, {std::numeric_limits<float>::quiet_NaN()}};
    fu::ShardScratch s;
    s.reserve(4, 2);
    int64_t ids[4];
    double scores[4];
    CHECK(fu::fuse_shards_row(s, &vec_ids[0][0], &vec_vals[0][0], &text_ids[0][0], &text_scores[0][0], 2, 1, 1, 2, 0,
                              offsets, 0, 1.0, 1.0, 4, ids, scores));
    // text ranks: 100 (4.0), 0 (2.0), 1 (1.0); vector ranks: 1 (0.5), then 100 (NaN ranks last)
    CHECK_EQ(std::vector<int64_t>(ids, ids + 4), (std::vector<int64_t>{100, 1, 0, -1}));
    CHECK_EQ(scores[0], 1.0 + 0.5);
    CHECK_EQ(scores[1], 1.0 / 3.0 + 1.0);
    CHECK_EQ(scores[2], 0.5);
    // A global id that does not fit in 64 bits fails the row instead of wrapping.
    const int64_t huge[2] = {std::numeric_limits<int64_t>::max(), 0};
    CHECK(!fu::fuse_shards_row(s, &vec_ids[0][0], &vec_vals[0][0], &text_ids[0][0], &text_scores[0][0], 2, 1, 1, 2, 0,
                               huge, 0, 1.0, 1.0, 4, ids, scores));
    // The scratch is clean again after a failed row.
    CHECK(fu::fuse_shards_row(s, &vec_ids[0][0], &vec_vals[0][0], &text_ids[0][0], &text_scores[0][0], 2, 1, 1, 2, 0,
                              offsets, 0, 1.0, 1.0, 4, ids, scores));
    CHECK_EQ(ids[0], 100);
}
