// SearchResult records: the one place where a search turns rows of positions and
// scores into the records its `search` returns.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>

namespace korvex {
namespace nb = nanobind;

// A position read from a result row, as a 32-bit signed integer: OverflowError
// "value too large to convert to int" outside that range.
int32_t position_from(int64_t value);

// Makes the records of one search call.
//
// Each record is SearchResult(rank=<place in its list>, id=<the caller's id>,
// score=<float>). The id of position p is ids[p] while `ids` is non-empty (tested
// for every record), else p's decimal text; a position past the end of the list
// raises IndexError "list index out of range", as indexing the list does, unless
// the index reports it its own way. The list is held for the whole call: making a
// record runs Python code, which may give the index a new list or empty the old one.
class RecordMaker {
public:
    // Raises the error for `position` past the end of an id list of `n_ids` entries.
    using PastEnd = std::function<void(int32_t position, Py_ssize_t n_ids)>;

    // `record_type` is the SearchResult callable of the calling module, looked up
    // for this call; `ids` the index's id list (or any sequence, or a false value).
    RecordMaker(nb::object record_type, nb::object ids, PastEnd past_end = nullptr);

    nb::object id_of(int32_t position) const;
    nb::object make(Py_ssize_t rank, nb::handle id, double score) const;

    // Records of one row, best first, up to the first negative position: entries
    // 0..n-1 of the C arrays.
    nb::list row(const int64_t *positions, const double *scores, int64_t n) const;

    // The same for a row given as Python objects: a 1-D int64 (float64) buffer of
    // at least n entries is read in place; anything else is indexed, positions
    // through their integer conversion and scores through float().
    nb::list row(nb::handle positions, nb::handle scores, Py_ssize_t n) const;

    // One list per row of 2-D int64 / float64 buffers (C-contiguous), at most
    // `cols` entries of each row.
    nb::list rows(const int64_t *positions, int64_t pos_stride, const double *scores, int64_t score_stride,
                  int64_t n_rows, int64_t cols) const;

    // Core loop: pos_at(i) gives a 32-bit position, score_at(i) a double.
    template <class PosAt, class ScoreAt> nb::list row_of(int64_t n, PosAt &&pos_at, ScoreAt &&score_at) const {
        nb::list out;
        for (int64_t i = 0; i < n; ++i) {
            const int32_t p = pos_at(i);
            if (p < 0)
                break;
            nb::object id = id_of(p);
            append(out, make(static_cast<Py_ssize_t>(i), id, score_at(i)));
        }
        return out;
    }

private:
    static void append(nb::list &out, nb::handle record);
    nb::object record_type_;
    nb::object ids_;
    nb::object kwnames_;
    PastEnd past_end_;
};

}  // namespace korvex
