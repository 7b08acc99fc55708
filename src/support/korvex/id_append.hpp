// Appending new ids to an index's id list and id -> position map as one step that
// either goes in whole or leaves both as they were. An id's own __hash__ (any
// object may be an id) runs while the append is staged, before the write changes
// anything; the commit inserts with those hashes, so it calls no __hash__, and
// when an insert still fails (an __eq__ on a colliding hash, memory) it takes out
// what it put in and re-raises.
#pragma once

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

namespace korvex {
namespace nb = nanobind;

struct IdAppend {
    std::vector<nb::object> ids;
    std::vector<Py_hash_t> hashes;
    nb::object batch;  // the ids as a list, for the list's one-step extension

    // Hashes every id (their __hash__ may raise: nothing has changed yet).
    explicit IdAppend(const std::vector<nb::object> &items);
    // The same for the items of a list (a snapshot: the list may change later).
    explicit IdAppend(nb::handle list);

    // Maps ids[i] to position start + i in `map` and appends them to `list`, or
    // raises with both as they were.
    void commit(nb::handle list, nb::handle map, int64_t start) const;
    // Undoes a commit (a later step of the write failed): the list goes back to
    // `old_len` items and the ids leave the map. Keeps the error being raised.
    void take_back(nb::handle list, nb::handle map, Py_ssize_t old_len) const noexcept;
};

}  // namespace korvex
