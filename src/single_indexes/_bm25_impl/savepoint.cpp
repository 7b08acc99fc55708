// Savepoints: what a composite index needs to take one write back when its other
// half fails. Every write appends to the held id and text lists or replaces them,
// and re-indexes the model, which binds new score tables rather than changing the
// old ones; so a savepoint keeps the lists by reference with their lengths and a
// copy of the model's attributes. For no write in particular it also copies the
// lists' contents and covers any writes.
#include <cstdint>
#include <utility>

#include "internal.hpp"
#include "korvex/undo.hpp"

namespace korvex {
namespace bm25_impl {

namespace {

struct Savepoint {
    nb::object owner;
    korvex::WriteVersion version;
    bool whole = false, spent = false;
    nb::object ids, corpus, model, model_state;
    Py_ssize_t ids_len = 0, corpus_len = 0;
    nb::object ids_copy, corpus_copy;
};

nb::object model_dict(const RelevanceCore &self) {
    nb::object d = self.model.attr("__dict__");
    if (!PyDict_Check(d.ptr()))
        raise_format(PyExc_TypeError, "the BM25 model's attributes are not a dict");
    return d;
}

nb::object copied(PyObject *c) {
    if (!c)
        raise_current();
    return nb::steal(c);
}

nb::object savepoint(RelevanceCore &self, nb::handle ids, nb::handle write) {
    korvex::check_list_arg(ids, "ids");
    const korvex::SavepointScope scope = korvex::savepoint_scope(ids, write);
    Savepoint sp;
    sp.owner = korvex::self_of(self);
    sp.version = self.version;
    sp.whole = scope == korvex::SavepointScope::Any;
    sp.ids = self.ids;
    sp.corpus = self.corpus;
    sp.ids_len = list_size(self.ids);
    sp.corpus_len = list_size(self.corpus);
    sp.model = self.model;
    sp.model_state = copied(PyDict_Copy(model_dict(self).ptr()));
    if (sp.whole) {
        sp.ids_copy = copied(PyList_GetSlice(sp.ids.ptr(), 0, sp.ids_len));
        sp.corpus_copy = copied(PyList_GetSlice(sp.corpus.ptr(), 0, sp.corpus_len));
    }
    return nb::cast(std::move(sp));
}

void put_back(const nb::object &list, Py_ssize_t len, const nb::object &copy) {
    if (copy.is_valid()) {
        if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), copy.ptr()) != 0)
            raise_current();
    } else if (PyList_GET_SIZE(list.ptr()) > len &&
               PyList_SetSlice(list.ptr(), len, PyList_GET_SIZE(list.ptr()), nullptr) != 0) {
        raise_current();
    }
}

void rollback(RelevanceCore &self, nb::handle record) {
    if (!nb::isinstance<Savepoint>(record))
        raise_format(PyExc_TypeError, "Expected a savepoint of this index, got %.200s", Py_TYPE(record.ptr())->tp_name);
    Savepoint &sp = nb::cast<Savepoint &>(record);
    if (!sp.owner.is(korvex::self_of(self)))
        raise_format(PyExc_ValueError, "the savepoint belongs to another index");
    if (sp.spent)
        raise_format(PyExc_RuntimeError, "the savepoint has already been rolled back to");
    if (!sp.whole && !self.version.within_one_write_of(sp.version))
        raise_format(PyExc_RuntimeError, "the index changed more than once since the savepoint was taken, or was rolled back past it");
    put_back(sp.ids, sp.ids_len, sp.ids_copy);
    put_back(sp.corpus, sp.corpus_len, sp.corpus_copy);
    nb::object state = sp.model.attr("__dict__");
    if (!PyDict_Check(state.ptr()))
        raise_format(PyExc_TypeError, "the BM25 model's attributes are not a dict");
    PyDict_Clear(state.ptr());
    if (PyDict_Update(state.ptr(), sp.model_state.ptr()) != 0)
        raise_current();
    sp.spent = true;
    self.ids = sp.ids;
    self.corpus = sp.corpus;
    self.model = sp.model;
    self.version.restore(sp.version);
}

}  // namespace

void bind_savepoint(nb::module_ &m, nb::class_<RelevanceCore> &cls) {
    korvex::bind_savepoint_methods<Savepoint>(
        m, cls, "What one write of a _RelevanceCore can change, to take it back.", &savepoint, &rollback);
}

}  // namespace bm25_impl
}  // namespace korvex
