// Native kernels of the hash-match text index: the term scanner, the small
// open-addressing term tables used for chunk, query and stop-word sets, the CSR
// rebuilds and the per-query scorer. Nothing here touches Python objects, so
// every routine may run with the interpreter lock released (the Unicode
// database lookups of the scanner are read-only tables).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kw {

// The index's own vocabulary: term bytes -> dense term id. Its node and bucket
// layout is what `memory_bytes` reports.
using Vocab = std::unordered_map<std::string, int32_t>;

constexpr int32_t kMaxId = INT32_MAX;

// Makes room for one more element with geometric growth (reserve alone is exact,
// which would make a loop of reserve(size + 1) quadratic).
template <class V> void reserve_one_more(V &v) {
    if (v.size() == v.capacity())
        v.reserve(v.capacity() < 8 ? 16 : v.capacity() * 2);
}

// Thrown when a table would need a term id beyond the signed 32-bit range.
struct TooManyTerms : std::length_error {
    TooManyTerms() : std::length_error("too many distinct terms") {}
};

inline uint64_t hash_bytes(const char *p, size_t n) noexcept {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ (w * 0x87C37B91114253D5ull)) * 0x4CF5AD432745937Full;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ (w * 0x87C37B91114253D5ull)) * 0x4CF5AD432745937Full;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
}

// Byte-string set with dense ids in insertion order. Keys live in one arena, so
// a table costs a few allocations however many terms it holds; it is the
// per-chunk vocabulary of the build, the query-local vocabulary and the stop-word
// set. A slot holds the upper hash bits beside the id, so a probe touches the key
// only when those bits match.
class TermTable {
public:
    TermTable() : slots_(16, 0), mask_(15) { offsets_.push_back(0); }

    int32_t size() const noexcept { return static_cast<int32_t>(hashes_.size()); }
    bool empty() const noexcept { return hashes_.empty(); }
    uint64_t hash_of(int32_t id) const noexcept { return hashes_[id]; }
    size_t key_bytes() const noexcept { return arena_.size(); }

    // Room for `keys` keys of `bytes` bytes in all, so that inserting them
    // neither rehashes nor moves the arena.
    void reserve(size_t keys, size_t bytes) {
        hashes_.reserve(keys);
        offsets_.reserve(keys + 1);
        arena_.reserve(bytes);
        size_t want = slots_.size();
        while (want < 2 * keys + 2)
            want *= 2;
        if (want != slots_.size())
            rehash(want);
    }

    std::string_view key(int32_t id) const noexcept {
        return std::string_view(arena_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]);
    }

    int32_t find(const char *p, size_t n, uint64_t h) const noexcept {
        const uint64_t tag = h & kTagMask;
        for (size_t s = h & mask_;; s = (s + 1) & mask_) {
            const uint64_t slot = slots_[s];
            if (slot == 0)
                return -1;
            if ((slot & kTagMask) == tag) {
                const int32_t id = static_cast<int32_t>(slot & kIdMask) - 1;
                if (matches(id, p, n))
                    return id;
            }
        }
    }
    int32_t find(std::string_view t) const noexcept { return find(t.data(), t.size(), hash_bytes(t.data(), t.size())); }

    // The id of the term, inserting it with the next id when absent. Strong
    // guarantee: on an exception the table is unchanged.
    int32_t find_or_insert(const char *p, size_t n, uint64_t h, bool &inserted) {
        const uint64_t tag = h & kTagMask;
        size_t s = h & mask_;
        for (;; s = (s + 1) & mask_) {
            const uint64_t slot = slots_[s];
            if (slot == 0)
                break;
            if ((slot & kTagMask) == tag) {
                const int32_t id = static_cast<int32_t>(slot & kIdMask) - 1;
                if (matches(id, p, n)) {
                    inserted = false;
                    return id;
                }
            }
        }
        if (hashes_.size() >= static_cast<size_t>(kMaxId))
            throw TooManyTerms();
        const int32_t id = static_cast<int32_t>(hashes_.size());
        // Grow everything first, so that a failure leaves the table as it was.
        reserve_one_more(hashes_);
        reserve_one_more(offsets_);
        arena_.reserve(arena_.size() + n);  // std::string grows geometrically
        if ((hashes_.size() + 1) * 2 > slots_.size()) {
            grow();
            for (s = h & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
            }
        }
        arena_.append(p, n);
        offsets_.push_back(arena_.size());
        hashes_.push_back(h);
        slots_[s] = tag | static_cast<uint64_t>(id + 1);
        inserted = true;
        return id;
    }
    int32_t insert(std::string_view t) {
        bool inserted;
        return find_or_insert(t.data(), t.size(), hash_bytes(t.data(), t.size()), inserted);
    }

private:
    static constexpr uint64_t kIdMask = 0xFFFFFFFFull;
    static constexpr uint64_t kTagMask = ~kIdMask;

    bool matches(int32_t id, const char *p, size_t n) const noexcept {
        const uint64_t a = offsets_[id], b = offsets_[id + 1];
        if (b - a != n)
            return false;
        const char *k = arena_.data() + a;
        if (n > 32)
            return std::memcmp(k, p, n) == 0;
        for (size_t i = 0; i < n; ++i)  // terms are short: cheaper than a call
            if (k[i] != p[i])
                return false;
        return true;
    }
    void grow() { rehash(slots_.size() * 2); }
    // Re-place every id in a table of `want` slots (a power of two).
    void rehash(size_t want) {
        std::vector<uint64_t> slots(want, 0);
        const size_t mask = want - 1;
        for (size_t id = 0; id < hashes_.size(); ++id) {
            const uint64_t h = hashes_[id];
            size_t s = h & mask;
            while (slots[s] != 0)
                s = (s + 1) & mask;
            slots[s] = (h & kTagMask) | static_cast<uint64_t>(id + 1);
        }
        slots_.swap(slots);
        mask_ = mask;
    }

    std::vector<uint64_t> slots_;    // 0 = empty, else upper hash bits | (id + 1)
    size_t mask_;
    std::vector<uint64_t> hashes_;   // by id
    std::vector<uint64_t> offsets_;  // by id, one past the last: key bounds in arena_
    std::string arena_;
};

// ---------------------------------------------------------------------------
// Scanner

// ASCII word characters lower-cased, 0 for every other ASCII code point.
struct AsciiWordTable {
    unsigned char lower[128];
    constexpr AsciiWordTable() : lower{} {
        for (int c = '0'; c <= '9'; ++c)
            lower[c] = static_cast<unsigned char>(c);
        for (int c = 'a'; c <= 'z'; ++c)
            lower[c] = static_cast<unsigned char>(c);
        for (int c = 'A'; c <= 'Z'; ++c)
            lower[c] = static_cast<unsigned char>(c - 'A' + 'a');
        lower['_'] = '_';
    }
};
inline constexpr AsciiWordTable kAscii{};

constexpr Py_UCS4 kLowLine = 0x5F;
constexpr Py_UCS4 kCapitalIWithDot = 0x130;

// The word characters of the interpreter's `\w` for str patterns.
inline bool is_word_char(Py_UCS4 c) noexcept {
    if (c < 128)
        return kAscii.lower[c] != 0;
    return Py_UNICODE_ISALPHA(c) || Py_UNICODE_ISDECIMAL(c) || Py_UNICODE_ISDIGIT(c) || Py_UNICODE_ISNUMERIC(c);
}

inline void append_utf8(std::string &out, Py_UCS4 c) {
    char buf[4];
    size_t n;
    if (c < 0x80) {
        buf[0] = static_cast<char>(c);
        n = 1;
    } else if (c < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (c >> 6));
        buf[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (c >> 18));
        buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

// One text's storage as the interpreter keeps it: 1, 2 or 4 bytes per code point.
struct TextRef {
    int kind = 1;
    const void *data = nullptr;
    int64_t length = 0;
};

// Splits a text into its terms: maximal runs of word characters, lower-cased code
// point by code point; U+0130 stands for the letter i and ends its run. Calls
// `emit(term)` for each term (never empty) and leaves `scratch` empty.
template <class CharT, class Emit>
void scan_units(const CharT *s, int64_t n, std::string &scratch, Emit &emit) {
    int64_t i = 0;
    while (i < n) {
        const Py_UCS4 c = static_cast<Py_UCS4>(s[i]);
        if (c < 128) {
            if (kAscii.lower[c]) {
                // A run of ASCII word characters, lower-cased in one pass.
                int64_t j = i + 1;
                while (j < n && static_cast<Py_UCS4>(s[j]) < 128 && kAscii.lower[s[j]])
                    ++j;
                const size_t base = scratch.size();
                scratch.resize(base + static_cast<size_t>(j - i));
                char *out = &scratch[base];
                for (int64_t m = i; m < j; ++m)
                    *out++ = static_cast<char>(kAscii.lower[s[m]]);
                i = j;
                continue;
            }
            if (!scratch.empty()) {
                emit(static_cast<const std::string &>(scratch));
                scratch.clear();
            }
            ++i;
            continue;
        }
        if (c == kCapitalIWithDot) {
            scratch.push_back('i');
            emit(static_cast<const std::string &>(scratch));
            scratch.clear();
        } else if (is_word_char(c)) {
            Py_UCS4 low[3];
            const int m = _PyUnicode_ToLowerFull(c, low);
            append_utf8(scratch, m > 0 ? low[0] : c);
        } else if (!scratch.empty()) {
            emit(static_cast<const std::string &>(scratch));
            scratch.clear();
        }
        ++i;
    }
    if (!scratch.empty()) {
        emit(static_cast<const std::string &>(scratch));
        scratch.clear();
    }
}

template <class Emit> void scan_text(const TextRef &t, std::string &scratch, Emit &&emit) {
    scratch.clear();
    switch (t.kind) {
    case PyUnicode_1BYTE_KIND:
        scan_units(static_cast<const Py_UCS1 *>(t.data), t.length, scratch, emit);
        break;
    case PyUnicode_2BYTE_KIND:
        scan_units(static_cast<const Py_UCS2 *>(t.data), t.length, scratch, emit);
        break;
    default:
        scan_units(static_cast<const Py_UCS4 *>(t.data), t.length, scratch, emit);
        break;
    }
}

// Records the distinct non-stop terms of one text, in first-occurrence order,
// into `terms` as ids of `table` (inserting unseen terms). `last_doc[id]` holds
// the last document that recorded the id and is kept in step with the table.
inline void scan_into_table(const TextRef &t, int32_t doc, TermTable &table, std::vector<int32_t> &last_doc,
                            std::vector<int32_t> &terms, std::string &scratch, const TermTable &stopwords,
                            bool use_stopwords) {
    scan_text(t, scratch, [&](const std::string &term) {
        const uint64_t h = hash_bytes(term.data(), term.size());
        if (use_stopwords && stopwords.find(term.data(), term.size(), h) >= 0)
            return;
        reserve_one_more(last_doc);
        bool inserted;
        const int32_t id = table.find_or_insert(term.data(), term.size(), h, inserted);
        if (inserted)
            last_doc.push_back(-1);  // capacity reserved above: cannot fail
        if (last_doc[id] == doc)
            return;
        terms.push_back(id);
        last_doc[id] = doc;
    });
}

// ---------------------------------------------------------------------------
// CSR rebuilds. Both fill `indptr`/`indices` in place; the caller reserves their
// capacity first (reserve_csr) so that the fill itself cannot fail.

inline void reserve_csr(std::vector<int64_t> &indptr, std::vector<int32_t> &indices, size_t rows, size_t nnz) {
    indptr.reserve(rows + 1);
    indices.reserve(nnz);
}

// Transposes a CSR of `n_rows` rows over `n_cols` columns into `out_ptr` /
// `out_idx` (column-major). Within each output row the entries come in ascending
// source-row order. Needs capacity n_cols + 1 and nnz reserved.
inline void transpose_csr(const std::vector<int64_t> &ptr, const std::vector<int32_t> &idx, int64_t n_rows,
                          int64_t n_cols, std::vector<int64_t> &out_ptr, std::vector<int32_t> &out_idx) {
    const size_t nnz = idx.size();
    out_ptr.assign(static_cast<size_t>(n_cols) + 1, 0);
    out_idx.resize(nnz);
    for (size_t j = 0; j < nnz; ++j)
        ++out_ptr[static_cast<size_t>(idx[j]) + 1];
    for (int64_t c = 0; c < n_cols; ++c)
        out_ptr[c + 1] += out_ptr[c];
    // out_ptr[c] serves as the cursor of column c, then is shifted back.
    for (int64_t r = 0; r < n_rows; ++r)
        for (int64_t j = ptr[r]; j < ptr[r + 1]; ++j)
            out_idx[out_ptr[idx[j]]++] = static_cast<int32_t>(r);
    for (int64_t c = n_cols; c > 0; --c)
        out_ptr[c] = out_ptr[c - 1];
    out_ptr[0] = 0;
}

// Document rows with some of them replaced: row d is fresh[replaced_by[d]] when
// that index is >= 0, else the old row d.
inline void splice_rows(const std::vector<int64_t> &ptr, const std::vector<int32_t> &idx, int64_t n_rows,
                        const std::vector<int32_t> &replaced_by, const std::vector<std::vector<int32_t>> &fresh,
                        std::vector<int64_t> &out_ptr, std::vector<int32_t> &out_idx) {
    out_ptr.assign(static_cast<size_t>(n_rows) + 1, 0);
    for (int64_t d = 0; d < n_rows; ++d) {
        const int32_t r = replaced_by[d];
        out_ptr[d + 1] = out_ptr[d] + (r >= 0 ? static_cast<int64_t>(fresh[r].size()) : ptr[d + 1] - ptr[d]);
    }
    out_idx.resize(static_cast<size_t>(out_ptr[n_rows]));
    for (int64_t d = 0; d < n_rows; ++d) {
        const int32_t r = replaced_by[d];
        int32_t *out = out_idx.data() + out_ptr[d];
        if (r >= 0)
            std::copy(fresh[r].begin(), fresh[r].end(), out);
        else
            std::copy(idx.begin() + ptr[d], idx.begin() + ptr[d + 1], out);
    }
}

// The rows listed in `keep`, in that order.
inline void select_rows(const std::vector<int64_t> &ptr, const std::vector<int32_t> &idx,
                        const std::vector<int64_t> &keep, std::vector<int64_t> &out_ptr, std::vector<int32_t> &out_idx) {
    const size_t m = keep.size();
    out_ptr.assign(m + 1, 0);
    for (size_t j = 0; j < m; ++j)
        out_ptr[j + 1] = out_ptr[j] + (ptr[keep[j] + 1] - ptr[keep[j]]);
    out_idx.resize(static_cast<size_t>(out_ptr[m]));
    for (size_t j = 0; j < m; ++j)
        std::copy(idx.begin() + ptr[keep[j]], idx.begin() + ptr[keep[j] + 1], out_idx.begin() + out_ptr[j]);
}

// A term-major CSR read from files: nullptr when sound, else what is wrong.
// Checks the offsets fully before any posting is read through them.
inline const char *check_term_csr(const int64_t *ptr, int64_t n_ptr, const int32_t *idx, int64_t nnz, int64_t n_terms,
                                  int64_t n_docs) {
    if (n_ptr != n_terms + 1)
        return "indptr.npy must hold one offset per term plus one";
    if (ptr[0] != 0 || ptr[n_terms] != nnz)
        return "indptr.npy must start at 0 and end at the number of postings";
    for (int64_t t = 0; t < n_terms; ++t)
        if (ptr[t + 1] < ptr[t])
            return "indptr.npy must never decrease";
    for (int64_t j = 0; j < nnz; ++j)
        if (idx[j] < 0 || idx[j] >= n_docs)
            return "indices.npy holds a position outside 0 .. n_docs - 1";
    for (int64_t t = 0; t < n_terms; ++t)
        for (int64_t j = ptr[t] + 1; j < ptr[t + 1]; ++j)
            if (idx[j] <= idx[j - 1])
                return "the positions of a term must be strictly ascending";
    return nullptr;
}

// ---------------------------------------------------------------------------
// Scoring

// Per-thread scratch of one search call.
struct ScoreScratch {
    int32_t *count = nullptr;    // n_docs, all zero between queries
    int32_t *touched = nullptr;  // work bound
    int32_t *heap_c = nullptr;   // k
    int32_t *heap_d = nullptr;   // k
};

// The largest number of postings any query of a batch walks, each query's sum
// capped at n_docs: no query touches more documents than this.
inline int64_t work_bound(const int32_t *terms, const int64_t *offsets, int64_t n_queries, const int64_t *term_indptr,
                          int64_t n_docs) noexcept {
    int64_t bound = 0;
    for (int64_t i = 0; i < n_queries; ++i) {
        int64_t w = 0;
        for (int64_t j = offsets[i]; j < offsets[i + 1]; ++j) {
            w += term_indptr[terms[j] + 1] - term_indptr[terms[j]];
            if (w >= n_docs) {
                w = n_docs;
                break;
            }
        }
        if (w > bound)
            bound = w;
    }
    return bound;
}

// (c1, d1) ranks below (c2, d2): fewer matches, or as many at a later position.
inline bool weaker(int32_t c1, int32_t d1, int32_t c2, int32_t d2) noexcept {
    return c1 < c2 || (c1 == c2 && d1 > d2);
}

// Places (c, d) at the root of the m-entry heap (weakest at the root) and sifts it
// down to where it belongs.
inline void sift_down(int32_t *hc, int32_t *hd, int32_t m, int32_t c, int32_t d) noexcept {
    int32_t pos = 0;
    for (;;) {
        const int32_t l = 2 * pos + 1;
        if (l >= m)
            break;
        int32_t w = l;
        if (l + 1 < m && weaker(hc[l + 1], hd[l + 1], hc[l], hd[l]))
            w = l + 1;
        if (!weaker(hc[w], hd[w], c, d))
            break;
        hc[pos] = hc[w];
        hd[pos] = hd[w];
        pos = w;
    }
    hc[pos] = c;
    hd[pos] = d;
}

// The documents a search may return, one bit per position: small enough to stay
// in cache while a query's touched documents are tested against it. `all` (worked
// out for kept ones only) when every document may be, which restricts nothing.
struct CandidateBits {
    std::vector<uint64_t> bits;
    bool any = false;
    bool all = false;
    const uint64_t *restriction() const { return all ? nullptr : bits.data(); }
};

// Scores one query (distinct term ids terms[begin, end)) by distinct-term
// count and writes its best k documents, strongest first, into out_ids /
// out_scores; slots past the hits hold -1 / 0.0; `mask` (CandidateBits), when
// given, restricts them. `cap` (at most k) is the heap
// capacity: no query touches more documents than the call's work bound, so the
// heap never needs more than min(k, work bound) entries.
inline void score_query(const int32_t *terms, int64_t begin, int64_t end, const int64_t *term_indptr,
                        const int32_t *term_indices, int32_t k, int32_t cap, const ScoreScratch &s,
                        int64_t *out_ids, double *out_scores, const uint64_t *mask) noexcept {
    for (int32_t r = 0; r < k; ++r) {
        out_ids[r] = -1;
        out_scores[r] = 0.0;
    }
    if (begin >= end)
        return;
    int64_t n_touched = 0;
    for (int64_t q = begin; q < end; ++q) {
        const int32_t t = terms[q];
        for (int64_t j = term_indptr[t]; j < term_indptr[t + 1]; ++j) {
            const int32_t d = term_indices[j];
            if (s.count[d]++ == 0)
                s.touched[n_touched++] = d;
        }
    }
    int32_t m = 0;  // heap entries; the weakest is at the root
    int32_t *hc = s.heap_c, *hd = s.heap_d;
    for (int64_t i = 0; i < n_touched; ++i) {
        const int32_t d = s.touched[i];
        const int32_t c = s.count[d];
        s.count[d] = 0;
        // The mask is read only for a document that would enter the heap: once
        // the heap is full that is rare, so neither the read nor a branch on it
        // costs what it would for every touched document.
        const bool enters = m < cap || ((c > hc[0]) | ((c == hc[0]) & (d < hd[0])));
        if (!enters || (mask && !((mask[d >> 6] >> (d & 63)) & 1)))
            continue;
        if (m < cap) {
            int32_t pos = m++;
            while (pos > 0) {
                const int32_t parent = (pos - 1) / 2;
                if (!weaker(c, d, hc[parent], hd[parent]))
                    break;
                hc[pos] = hc[parent];
                hd[pos] = hd[parent];
                pos = parent;
            }
            hc[pos] = c;
            hd[pos] = d;
        } else {
            sift_down(hc, hd, m, c, d);
        }
    }
    // Pop the weakest into the last free column, so the row ends strongest first.
    while (m > 0) {
        out_ids[m - 1] = hd[0];
        out_scores[m - 1] = static_cast<double>(hc[0]);
        --m;
        if (m > 0)
            sift_down(hc, hd, m, hc[m], hd[m]);
    }
}

}  // namespace kw
