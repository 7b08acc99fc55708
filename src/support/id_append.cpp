/*
 * Appends a batch of ids to a list while recording each id's position in a dict, and can undo
 * both. The constructor hashes every id once and builds the batch list. commit writes map[id] =
 * start + i for each id using those hashes, then extends the list, and removes the entries it made
 * if either step fails. take_back removes all of the batch's ids from the map and cuts the list
 * back to its old length.
 */
#include "korvex/id_append.hpp"

namespace korvex {

IdAppend::IdAppend(const std::vector<nb::object> &items) : ids(items) {
    hashes.reserve(ids.size());
    batch = nb::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!batch.is_valid())
        throw nb::python_error();
    for (size_t i = 0; i < ids.size(); ++i) {
        const Py_hash_t h = PyObject_Hash(ids[i].ptr());
        if (h == -1 && PyErr_Occurred())
            throw nb::python_error();
        hashes.push_back(h);
        // PyList_SET_ITEM steals a reference, so a new one is released into the list.
        PyList_SET_ITEM(batch.ptr(), static_cast<Py_ssize_t>(i), nb::object(ids[i]).release().ptr());
    }
}

namespace {

std::vector<nb::object> items_of(nb::handle list) {
    std::vector<nb::object> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(list.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
        out.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    return out;
}

// Takes the first `n` ids back out of `map`, keeping the error being raised.
void take_out(nb::handle map, const IdAppend &a, size_t n) {
    // The pending error is set aside so the deletions run without one, then restored unchanged. A
    // deletion that fails is ignored.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (size_t i = 0; i < n; ++i)
        if (_PyDict_DelItem_KnownHash(map.ptr(), a.ids[i].ptr(), a.hashes[i]) != 0)
            PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace

void IdAppend::take_back(nb::handle list, nb::handle map, Py_ssize_t old_len) const noexcept {
    take_out(map, *this, ids.size());
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Truncates only if the list grew past old_len.
    if (PyList_GET_SIZE(list.ptr()) > old_len && PyList_SetSlice(list.ptr(), old_len, PyList_GET_SIZE(list.ptr()), nullptr) != 0)
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

IdAppend::IdAppend(nb::handle list) : IdAppend(items_of(list)) {}

void IdAppend::commit(nb::handle list, nb::handle map, int64_t start) const {
    for (size_t i = 0; i < ids.size(); ++i) {
        nb::object pos = nb::steal(PyLong_FromLongLong(start + static_cast<int64_t>(i)));
        if (!pos.is_valid() || _PyDict_SetItem_KnownHash(map.ptr(), ids[i].ptr(), pos.ptr(), hashes[i]) != 0) {
            // Only the i ids already written are removed; a failure at i = 2 removes ids 0 and 1.
            take_out(map, *this, i);
            throw nb::python_error();
        }
    }
    const Py_ssize_t len = PyList_GET_SIZE(list.ptr());
    if (PyList_SetSlice(list.ptr(), len, len, batch.ptr()) != 0) {
        // The list could not be extended, so every id written above is removed from the map.
        take_out(map, *this, ids.size());
        throw nb::python_error();
    }
}

}  // namespace korvex
