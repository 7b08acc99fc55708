// Savepoints: what a composite index needs to take one write back when its other
// half fails. For one add or update of given ids on a trained index it records
// the document count, the vocabulary's size, the written ids' map entries and the
// rows of the documents they named; taking the write back lays those rows out
// again and rebuilds the postings, as the write itself did. For anything else (or
// on an empty index) it copies the whole state and covers any writes.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core.hpp"
#include "korvex/args.hpp"
#include "korvex/undo.hpp"
#include "korvex/pyobj.hpp"

namespace keyword_impl {

using korvex::raise_format;

namespace {

struct Savepoint {
    nb::object owner;
    korvex::WriteVersion version;
    bool whole = false, spent = false;
    bool is_trained = false;
    int64_t n_docs = 0;
    size_t vocab_size = 0;
    nb::object ids, id_to_pos, last_written;
    Py_ssize_t ids_len = 0;
    // One write: the written ids' previous map values (invalid: absent) and the
    // previous rows of the documents they named.
    std::vector<std::pair<nb::object, nb::object>> map_entries;
    std::vector<std::pair<int64_t, std::vector<int32_t>>> rows;
    // Any writes: the whole state.
    kw::Vocab vocab;
    std::vector<int64_t> term_indptr, doc_indptr;
    std::vector<int32_t> term_indices, doc_indices;
    nb::object ids_copy, map_copy;
};

void record_written(HashMatchCore &s, Savepoint &sp, nb::handle ids) {
    nb::dict map = id_map(s);
    for (const nb::object &id : list_items(ids)) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), id.ptr());
        if (!v && PyErr_Occurred())
            korvex::raise_current();
        sp.map_entries.emplace_back(id, v ? nb::borrow(v) : nb::object());
        if (!v)
            continue;
        const int64_t p = korvex::to_index(v);
        if (p < 0 || p >= s.n_docs || static_cast<int64_t>(s.doc_indptr.size()) < s.n_docs + 1)
            raise_format(PyExc_RuntimeError, "The index's id map is out of step with its documents.");
        sp.rows.emplace_back(p, std::vector<int32_t>(s.doc_indices.begin() + s.doc_indptr[p],
                                                     s.doc_indices.begin() + s.doc_indptr[p + 1]));
    }
}

nb::object savepoint(HashMatchCore &s, nb::handle ids, nb::handle write) {
    korvex::check_list_arg(ids, "ids");
    const korvex::SavepointScope scope = korvex::savepoint_scope(ids, write);
    // A build merges into the vocabulary on another thread; nothing may read it then.
    if (s.building || s.writing)
        raise_format(PyExc_RuntimeError, "The index is being changed by another call; a savepoint must wait until "
                                         "that call returns.");
    Savepoint sp;
    sp.owner = korvex::self_of(s);
    sp.version = s.version;
    sp.is_trained = s.is_trained;
    sp.n_docs = s.n_docs;
    sp.vocab_size = s.vocab.size();
    sp.last_written = s.last_written;
    sp.ids = ids_list(s);
    sp.id_to_pos = id_map(s);
    sp.ids_len = PyList_GET_SIZE(sp.ids.ptr());
    // A delete or a fit rebuilds the arrays in place: those need the whole copy.
    sp.whole = scope != korvex::SavepointScope::Written || !s.is_trained;
    if (sp.whole) {
        sp.vocab = s.vocab;
        sp.term_indptr = s.term_indptr;
        sp.term_indices = s.term_indices;
        sp.doc_indptr = s.doc_indptr;
        sp.doc_indices = s.doc_indices;
        sp.ids_copy = nb::steal(PyList_GetSlice(sp.ids.ptr(), 0, sp.ids_len));
        sp.map_copy = nb::steal(PyDict_Copy(sp.id_to_pos.ptr()));
        if (!sp.ids_copy.is_valid() || !sp.map_copy.is_valid())
            korvex::raise_current();
    } else {
        record_written(s, sp, ids);
    }
    return nb::cast(std::move(sp));
}

// The rows held now, cut back to the savepoint's documents, with the written
// documents' old rows in place again; every term checked against the vocabulary
// the rollback leaves, so the postings rebuilt from them stay in bounds.
void restore_rows(const HashMatchCore &s, const Savepoint &sp, std::vector<int64_t> &rows_ptr,
                  std::vector<int32_t> &rows_idx) {
    if (s.n_docs < sp.n_docs || static_cast<int64_t>(s.doc_indptr.size()) < sp.n_docs + 1)
        raise_format(PyExc_RuntimeError, "the index lost documents since the savepoint was taken");
    std::vector<int32_t> replaced_by(static_cast<size_t>(sp.n_docs), -1);
    std::vector<std::vector<int32_t>> old_rows;
    for (auto it = sp.rows.rbegin(); it != sp.rows.rend(); ++it) {  // the first record of a document wins
        replaced_by[static_cast<size_t>(it->first)] = static_cast<int32_t>(old_rows.size());
        old_rows.push_back(it->second);
    }
    kw::splice_rows(s.doc_indptr, s.doc_indices, sp.n_docs, replaced_by, old_rows, rows_ptr, rows_idx);
    // The terms kept are those below both sizes (a fit since may have left fewer).
    const size_t terms = std::min(sp.vocab_size, s.vocab.size());
    for (int32_t t : rows_idx)
        if (t < 0 || static_cast<size_t>(t) >= terms)
            raise_format(PyExc_RuntimeError, "the index changed since the savepoint was taken");
}

void restore_map(const Savepoint &sp) {
    for (auto it = sp.map_entries.rbegin(); it != sp.map_entries.rend(); ++it) {
        if (it->second.is_valid()) {
            if (PyDict_SetItem(sp.id_to_pos.ptr(), it->first.ptr(), it->second.ptr()) != 0)
                korvex::raise_current();
        } else if (PyDict_DelItem(sp.id_to_pos.ptr(), it->first.ptr()) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                korvex::raise_current();
            PyErr_Clear();  // an id given twice: already gone
        }
    }
}

void refill_containers(const Savepoint &sp) {
    if (PyList_SetSlice(sp.ids.ptr(), 0, PyList_GET_SIZE(sp.ids.ptr()), sp.ids_copy.ptr()) != 0)
        korvex::raise_current();
    PyDict_Clear(sp.id_to_pos.ptr());
    if (PyDict_Update(sp.id_to_pos.ptr(), sp.map_copy.ptr()) != 0)
        korvex::raise_current();
}

// Whether a savepoint for one add or update can take back what the index holds:
// nothing written since, or exactly the add or update of its own ids.
bool covers_last_write(const HashMatchCore &s, const Savepoint &sp) {
    if (s.version.same_as(sp.version))
        return true;
    return s.version.within_one_write_of(sp.version) && korvex::names_same_ids(s.last_written, sp.map_entries);
}

void rollback(HashMatchCore &s, nb::handle record) {
    if (!nb::isinstance<Savepoint>(record))
        raise_format(PyExc_TypeError, "Expected a savepoint of this index, got %.200s", py_type_name(record));
    Savepoint &sp = nb::cast<Savepoint &>(record);
    if (!sp.owner.is(korvex::self_of(s)))
        raise_format(PyExc_ValueError, "the savepoint belongs to another index");
    if (sp.spent)
        raise_format(PyExc_RuntimeError, "the savepoint has already been rolled back to");
    if (!sp.whole && !s.version.within_one_write_of(sp.version))
        raise_format(PyExc_RuntimeError, "the index changed more than once since the savepoint was taken, or was rolled back past it");
    if (!sp.whole && !covers_last_write(s, sp))
        raise_format(PyExc_RuntimeError, "the savepoint covers an add or update of other ids than the index's last write");
    WriteScope scope(s);
    check_writable(s);
    if (sp.whole) {
        refill_containers(sp);
        s.vocab.swap(sp.vocab);
        s.term_indptr.swap(sp.term_indptr);
        s.term_indices.swap(sp.term_indices);
        s.doc_indptr.swap(sp.doc_indptr);
        s.doc_indices.swap(sp.doc_indices);
        s.n_docs = sp.n_docs;
    } else {
        std::vector<int64_t> rows_ptr;
        std::vector<int32_t> rows_idx;
        restore_rows(s, sp, rows_ptr, rows_idx);
        // Room first: once the terms are dropped, the postings must be rebuilt.
        kw::reserve_csr(s.term_indptr, s.term_indices, sp.vocab_size, rows_idx.size());
        if (PyList_GET_SIZE(sp.ids.ptr()) > sp.ids_len &&
            PyList_SetSlice(sp.ids.ptr(), sp.ids_len, PyList_GET_SIZE(sp.ids.ptr()), nullptr) != 0)
            korvex::raise_current();
        restore_map(sp);
        drop_terms_from(s.vocab, sp.vocab_size);
        commit_rows(s, rows_ptr, rows_idx, sp.n_docs);
    }
    sp.spent = true;
    s.ids = sp.ids;
    s.id_to_pos = sp.id_to_pos;
    s.is_trained = sp.is_trained;
    s.version.restore(sp.version);
    s.last_written = sp.last_written;
}

}  // namespace

void bind_savepoint(nb::module_ &m, nb::class_<HashMatchCore> &cls) {
    korvex::bind_savepoint_methods<Savepoint>(
        m, cls, "What one write of a _HashMatchCore can change, to take it back.", &savepoint, &rollback);
}

}  // namespace keyword_impl
