// Term-presence scoring over CSR postings with a counting-sort top-k: the loops
// that run with the interpreter lock released. Nothing here touches Python
// objects. The caller resolves every term to its postings range, checked and
// copied into memory of its own, since the caller's `indptr` may be rewritten by
// another thread meanwhile; positions are read once each from `indices` and
// checked here as they are read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "korvex/shared_read.hpp"

namespace korvex::posting_search {

enum BadInput : int { OK = 0, POSITION_OUT_OF_RANGE = 1, REPEATED_POSITION = 2 };

// The postings of one resolved term: indices[lo:hi], checked to lie inside indices.
struct TermRange {
    int64_t lo, hi;
};

struct Problem {
    const TermRange *terms;     // one per resolved term, the queries' terms one after another
    const int64_t *new_offsets; // query q owns terms[new_offsets[q]:new_offsets[q + 1]]
    const int64_t *indices;
    int32_t n_docs;
    int32_t k;
    const uint8_t *mask;  // null: no restriction
    int64_t *out_ids;
    double *out_scores;
};

// Per-query working memory, reused across the queries of one thread (or of the
// serial loop).
struct Scratch {
    int32_t *counts = nullptr;       // n_docs counters, valid where `seen` is set
    int32_t *next_arr = nullptr;     // n_docs links of the score lists
    int32_t *touched = nullptr;      // positions whose counter left zero, in order reached
    uint64_t *seen = nullptr;        // one bit per position counted so far, all zero between queries
    uint64_t *selected = nullptr;    // one bit per position, all zero between queries
    int32_t *bucket_head = nullptr;  // longest query + 1 entries
    int32_t *histogram = nullptr;    // documents per score, longest query + 1 entries
    size_t docs = 0, words = 0;

    Scratch(size_t n_docs, size_t heads) : docs(n_docs), words((n_docs + 63) / 64) {
        // The counters are never zeroed as a whole: a position's counter starts when
        // its `seen` bit is first set, so a call pays for the positions it reaches only.
        counts = static_cast<int32_t *>(std::malloc(n_docs * sizeof(int32_t)));
        seen = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
        next_arr = static_cast<int32_t *>(std::malloc(n_docs * sizeof(int32_t)));
        touched = static_cast<int32_t *>(std::malloc(n_docs * sizeof(int32_t)));
        selected = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
        bucket_head = static_cast<int32_t *>(std::malloc(heads * sizeof(int32_t)));
        histogram = static_cast<int32_t *>(std::malloc(heads * sizeof(int32_t)));
    }
    ~Scratch() {
        std::free(counts);
        std::free(seen);
        std::free(next_arr);
        std::free(touched);
        std::free(selected);
        std::free(bucket_head);
        std::free(histogram);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    bool ok() const { return counts && seen && next_arr && touched && selected && bucket_head && histogram; }
    // After an aborted query the bitmaps may be left dirty.
    void wipe() {
        std::memset(seen, 0, words * sizeof(uint64_t));
        std::memset(selected, 0, words * sizeof(uint64_t));
    }
};

// One counter per document reached by query q's postings, with a histogram of
// the counts; documents outside the candidate mask are never counted. Leaves the
// positions reached in `touched` and the highest count in `top`. Returns a
// BadInput code, with the `seen` bits cleared again on a bad input.
inline int count_postings(const Problem &P, int64_t q, Scratch &S, int64_t &n_touched, int32_t &top) {
    const int64_t t0 = P.new_offsets[q], t1 = P.new_offsets[q + 1];
    const int64_t q_len = t1 - t0;
    const uint32_t n_docs = static_cast<uint32_t>(P.n_docs);
    int32_t *counts = S.counts, *touched = S.touched, *hist = S.histogram;
    uint64_t *seen = S.seen;
    for (int64_t s = 0; s <= q_len; ++s)
        hist[s] = 0;
    int code = OK;
    auto count = [&](int64_t d) {
        uint64_t &word = seen[d >> 6];
        const uint64_t bit = uint64_t(1) << (d & 63);
        int32_t c;
        if (!(word & bit)) {
            word |= bit;
            counts[d] = c = 1;
            touched[n_touched++] = static_cast<int32_t>(d);
        } else {
            c = ++counts[d];
            if (c > q_len)
                return REPEATED_POSITION;  // the histogram and buckets hold q_len + 1 scores
            --hist[c - 1];
        }
        ++hist[c];
        if (c > top)
            top = c;
        return OK;
    };
    for (int64_t t = t0; t < t1 && code == OK && !P.mask; ++t) {
        const int64_t j1 = P.terms[t].hi;
        for (int64_t j = P.terms[t].lo; j < j1 && code == OK; ++j) {
            const int64_t d = read_shared(P.indices + j);
            code = static_cast<uint64_t>(d) >= n_docs ? POSITION_OUT_OF_RANGE : count(d);
        }
    }
    // With a mask, each run of postings is first narrowed to its allowed
    // documents without a branch on the mask, which a broad restriction would
    // make unpredictable; they are counted in the same order, and a position
    // out of range is reported after the ones before it, as above.
    constexpr int64_t kRun = 256;
    int32_t allowed[kRun];
    for (int64_t t = t0; t < t1 && code == OK && P.mask; ++t) {
        const int64_t j1 = P.terms[t].hi;
        for (int64_t j0 = P.terms[t].lo; j0 < j1 && code == OK; j0 += kRun) {
            const int64_t end = std::min(j1, j0 + kRun);
            int64_t n_allowed = 0;
            bool out_of_range = false;
            for (int64_t j = j0; j < end; ++j) {
                const int64_t d = read_shared(P.indices + j);
                if (static_cast<uint64_t>(d) >= n_docs) {
                    out_of_range = true;
                    break;
                }
                allowed[n_allowed] = static_cast<int32_t>(d);
                n_allowed += P.mask[d];
            }
            for (int64_t i = 0; i < n_allowed && code == OK; ++i)
                code = count(allowed[i]);
            if (out_of_range && code == OK)
                code = POSITION_OUT_OF_RANGE;
        }
    }
    if (code != OK) {
        for (int64_t i = 0; i < n_touched; ++i)
            seen[touched[i] >> 6] = 0;
    }
    return code;
}

// Ranks the counted documents into query q's row by counting sort. A histogram
// of the scores gives the lowest score T that the k-th slot can hold, and the
// documents scoring at least T are picked out of a position bitmap walked
// downward, so each score's list comes out ascending without any comparison sort.
// Clears the `seen` and `selected` bits it used.
inline void rank_counted(const Problem &P, int64_t q, Scratch &S, int64_t n_touched, int32_t top) {
    const int32_t *counts = S.counts, *touched = S.touched, *hist = S.histogram;
    uint64_t *seen = S.seen;
    int64_t *oi = P.out_ids + q * P.k;
    double *os = P.out_scores + q * P.k;
    int32_t threshold = 1;
    int64_t reached = 0;
    for (int32_t s = top; s >= 1; --s) {
        reached += hist[s];
        if (reached >= P.k) {
            threshold = s;
            break;
        }
    }
    uint64_t *selected = S.selected;
    int64_t lo_word = static_cast<int64_t>(S.words), hi_word = -1;
    for (int64_t i = 0; i < n_touched; ++i) {
        const int32_t d = touched[i];
        if (counts[d] >= threshold) {
            const int64_t w = d >> 6;
            selected[w] |= uint64_t(1) << (d & 63);
            lo_word = std::min(lo_word, w);
            hi_word = std::max(hi_word, w);
        }
    }
    int32_t *bucket_head = S.bucket_head, *next_arr = S.next_arr;
    for (int32_t s = 0; s <= top; ++s)
        bucket_head[s] = -1;
    // Downward over the positions, each put in front of its score's list.
    for (int64_t w = hi_word; w >= lo_word; --w) {
        uint64_t bits = selected[w];
        if (!bits)
            continue;
        selected[w] = 0;
        while (bits) {
            const int b = 63 - __builtin_clzll(bits);
            bits &= ~(uint64_t(1) << b);
            const int32_t d = static_cast<int32_t>(w * 64 + b);
            const int32_t c = counts[d];
            next_arr[d] = bucket_head[c];
            bucket_head[c] = d;
        }
    }
    for (int64_t i = 0; i < n_touched; ++i)
        seen[touched[i] >> 6] = 0;
    int32_t filled = 0;
    for (int32_t s = top; s >= threshold && filled < P.k; --s) {
        for (int32_t d = bucket_head[s]; d != -1 && filled < P.k; d = next_arr[d]) {
            oi[filled] = d;
            os[filled] = static_cast<double>(s);
            ++filled;
        }
    }
}

// Scores query q and writes its row, score descending and position ascending,
// -1 / 0.0 in the slots left over. Returns a BadInput code.
inline int score_and_rank(const Problem &P, int64_t q, Scratch &S) {
    int64_t n_touched = 0;
    int32_t top = 0;
    const int code = count_postings(P, q, S, n_touched, top);
    if (code != OK)
        return code;
    int64_t *oi = P.out_ids + q * P.k;
    double *os = P.out_scores + q * P.k;
    for (int32_t i = 0; i < P.k; ++i) {
        oi[i] = -1;
        os[i] = 0.0;
    }
    if (top == 0)
        return OK;
    rank_counted(P, q, S, n_touched, top);
    return OK;
}

// The queries one after another on one scratch set, stopping at the first bad
// input. Returns a BadInput code.
inline int rank_serial(const Problem &P, int64_t n_queries, Scratch &scratch) {
    int bad = OK;
    for (int64_t q = 0; q < n_queries && bad == OK; ++q)
        bad = score_and_rank(P, q, scratch);
    return bad;
}

struct ParallelOutcome {
    long failed = 0;  // threads that could not allocate their scratch set
    int bad = OK;     // the first BadInput code met
};

// One query per OpenMP thread at a time. The scratch sets are sized for `docs`
// positions and queries of up to `heads - 1` resolved terms.
inline ParallelOutcome rank_parallel(const Problem &P, int64_t n_queries, size_t docs, size_t heads) {
    long failed = 0;
    std::atomic<int> bad{OK};
#pragma omp parallel reduction(+ : failed)
    {
        // One scratch set per thread, made when the thread takes its first query
        // (a thread left without a query allocates nothing) and reused after that.
        std::unique_ptr<Scratch> scratch;
#pragma omp for schedule(dynamic, 1)
        for (int64_t q = 0; q < n_queries; ++q) {
            if (!scratch)
                scratch.reset(new (std::nothrow) Scratch(docs, heads));
            if (!scratch || !scratch->ok()) {
                failed += 1;
                continue;
            }
            if (bad.load(std::memory_order_relaxed) != OK)
                continue;
            const int code = score_and_rank(P, q, *scratch);
            if (code != OK) {
                int expected = OK;
                bad.compare_exchange_strong(expected, code);
                scratch->wipe();
            }
        }
    }
    ParallelOutcome out;
    out.failed = failed;
    out.bad = bad.load();
    return out;
}

}  // namespace korvex::posting_search
