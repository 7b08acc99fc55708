// Weighted reciprocal rank fusion of id rows, free of Python objects so that it can
// run without the interpreter lock and be benchmarked on its own.
//
// A list contributes weight / (constant + rank + 1) to every id it holds, with ranks
// counted from 0. An id's fused score is the sum of its contributions, added in list
// order and, within a list, in rank order; equal scores keep the order in which ids
// were first seen. The per-query reference path of the fusion class ranks the same
// way, so both give bit-identical scores.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvex/shared_read.hpp"

namespace korvex {
namespace fusion {

struct Entry {
    int64_t id;
    double score;
    uint32_t seq;  // first-seen order, the tie-break
};

// Per-thread working memory, sized once for the widest row before a parallel region
// so that nothing allocates inside it.
class Scratch {
public:
    // `max_entries`: the most contributions one row can make.
    void reserve(size_t max_entries) {
        size_t cap = 16;
        while (cap < 2 * max_entries)
            cap <<= 1;
        keys_.assign(cap, kEmpty);
        slots_.assign(cap, 0);
        entries_.resize(max_entries);
        used_.resize(max_entries);
        ranked_.resize(max_entries);
        mask_ = cap - 1;
        n_ = 0;
    }

    void clear() {
        for (size_t i = 0; i < n_; ++i)
            keys_[used_[i]] = kEmpty;
        n_ = 0;
    }

    // Adds `c` to the score of `id` (id >= 0), entering it when first seen.
    void add(int64_t id, double c) {
        size_t h = hash(id) & mask_;
        while (true) {
            const int64_t k = keys_[h];
            if (k == id) {
                Entry &e = entries_[slots_[h]];
                e.score = e.score + c;
                return;
            }
            if (k == kEmpty) {
                keys_[h] = id;
                slots_[h] = static_cast<uint32_t>(n_);
                used_[n_] = h;
                entries_[n_] = Entry{id, 0.0 + c, static_cast<uint32_t>(n_)};
                ++n_;
                return;
            }
            h = (h + 1) & mask_;
        }
    }

    // Writes the best `top_k` entries, best first, then pads with -1 / 0.0.
    void emit(int64_t top_k, int64_t *out_ids, double *out_scores) {
        const size_t keep = std::min<size_t>(n_, static_cast<size_t>(top_k));
        auto better = [](const Entry &a, const Entry &b) {
            return a.score > b.score || (a.score == b.score && a.seq < b.seq);
        };
        std::copy(entries_.begin(), entries_.begin() + n_, ranked_.begin());
        if (keep < n_)
            std::partial_sort(ranked_.begin(), ranked_.begin() + keep, ranked_.begin() + n_, better);
        else
            std::sort(ranked_.begin(), ranked_.begin() + n_, better);
        int64_t i = 0;
        for (; i < static_cast<int64_t>(keep); ++i) {
            out_ids[i] = ranked_[i].id;
            out_scores[i] = ranked_[i].score;
        }
        for (; i < top_k; ++i) {
            out_ids[i] = -1;
            out_scores[i] = 0.0;
        }
        clear();
    }

private:
    static constexpr int64_t kEmpty = -1;
    static size_t hash(int64_t id) {
        uint64_t x = static_cast<uint64_t>(id);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }

    std::vector<int64_t> keys_;
    std::vector<uint32_t> slots_;
    std::vector<Entry> entries_;
    std::vector<size_t> used_;
    std::vector<Entry> ranked_;
    size_t mask_ = 0;
    size_t n_ = 0;
};

// Adds one ranked list. Negative ids are padding: with `skip_negative` they are
// dropped before ranking, otherwise they still take up their rank. Ids are read
// once each: the list may be a caller's array that another thread rewrites.
inline void add_list(Scratch &s, const int64_t *ids, int64_t n, int64_t constant, double weight,
                     bool skip_negative) {
    int64_t rank = 0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t id = read_shared(ids + j);
        if (id < 0) {
            if (!skip_negative)
                ++rank;
            continue;
        }
        s.add(id, weight / static_cast<double>(constant + rank + 1));
        ++rank;
    }
}

// Fuses one row of a text list and a vector list.
inline void fuse_pair_row(Scratch &s, const int64_t *text, int64_t n_text, const int64_t *vec, int64_t n_vec,
                          int64_t constant, double alpha_text, double alpha_vector, bool skip_negative,
                          int64_t top_k, int64_t *out_ids, double *out_scores) {
    add_list(s, text, n_text, constant, alpha_text, skip_negative);
    add_list(s, vec, n_vec, constant, alpha_vector, skip_negative);
    s.emit(top_k, out_ids, out_scores);
}

// One candidate of the cross-shard pass: a global id and its sort key.
struct Ranked {
    int64_t id;
    double key;      // smaller ranks first
    uint32_t order;  // shard-major, column-minor position: the tie-break
};

// Working memory of the cross-shard pass.
struct ShardScratch {
    Scratch fuse;
    std::vector<Ranked> text;
    std::vector<Ranked> vec;
    void reserve(size_t n_text, size_t n_vec) {
        fuse.reserve(n_text + n_vec);
        text.resize(n_text);
        vec.resize(n_vec);
    }
};

// Gathers query `q` of a (shards, queries, width) block into global ids with sort
// keys. Returns false when a global id would not fit in 64 bits.
template <class Score, class KeyFn>
inline bool gather_shards(const int64_t *ids, const Score *scores, int64_t n_shards, int64_t n_queries,
                          int64_t width, int64_t q, const int64_t *offsets, KeyFn key_of, Ranked *out,
                          size_t &n_out) {
    n_out = 0;
    for (int64_t sh = 0; sh < n_shards; ++sh) {
        const size_t base = (static_cast<size_t>(sh) * n_queries + q) * width;
        for (int64_t j = 0; j < width; ++j) {
            const int64_t local = read_shared(ids + base + j);
            if (local < 0)
                continue;
            int64_t global;
            if (__builtin_add_overflow(local, offsets[sh], &global))
                return false;
            out[n_out] = Ranked{global, key_of(scores[base + j]), static_cast<uint32_t>(n_out)};
            ++n_out;
        }
    }
    return true;
}

inline void sort_ranked(Ranked *r, size_t n) {
    std::sort(r, r + n, [](const Ranked &a, const Ranked &b) {
        return a.key < b.key || (a.key == b.key && a.order < b.order);
    });
}

// Fuses query `q` across all shards. Text scores (higher is better) are divided by
// the query's largest text score over every shard, so one shard's weak matches are
// ranked against another shard's strong ones; vector values are distances (smaller
// is better) on the shared quantisation and compare across shards as they are. Each
// side is then ranked globally and fused by weighted reciprocal rank.
inline bool fuse_shards_row(ShardScratch &s, const int64_t *vec_ids, const float *vec_vals, const int64_t *text_ids,
                            const double *text_scores, int64_t n_shards, int64_t n_queries, int64_t w_vec,
                            int64_t w_text, int64_t q, const int64_t *offsets, int64_t constant,
                            double alpha_text, double alpha_vector, int64_t top_k, int64_t *out_ids,
                            double *out_scores) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double top = -inf;
    for (int64_t sh = 0; sh < n_shards; ++sh) {
        const size_t base = (static_cast<size_t>(sh) * n_queries + q) * w_text;
        for (int64_t j = 0; j < w_text; ++j)
            if (text_ids[base + j] >= 0 && text_scores[base + j] > top)
                top = text_scores[base + j];
    }
    const double scale = (top > 0.0 && std::isfinite(top)) ? top : 1.0;
    size_t n_text = 0, n_vec = 0;
    auto text_key = [scale](double v) {
        const double norm = v / scale;
        return std::isnan(norm) ? inf : -norm;  // a NaN score ranks last
    };
    auto vec_key = [](float v) {
        const double d = static_cast<double>(v);
        return std::isnan(d) ? inf : d;
    };
    if (!gather_shards(text_ids, text_scores, n_shards, n_queries, w_text, q, offsets, text_key, s.text.data(),
                       n_text) ||
        !gather_shards(vec_ids, vec_vals, n_shards, n_queries, w_vec, q, offsets, vec_key, s.vec.data(), n_vec)) {
        s.fuse.clear();
        return false;
    }
    sort_ranked(s.text.data(), n_text);
    sort_ranked(s.vec.data(), n_vec);
    for (size_t r = 0; r < n_text; ++r)
        s.fuse.add(s.text[r].id, alpha_text / static_cast<double>(constant + static_cast<int64_t>(r) + 1));
    for (size_t r = 0; r < n_vec; ++r)
        s.fuse.add(s.vec[r].id, alpha_vector / static_cast<double>(constant + static_cast<int64_t>(r) + 1));
    s.fuse.emit(top_k, out_ids, out_scores);
    return true;
}

}  // namespace fusion
}  // namespace korvex
