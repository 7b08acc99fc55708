// Fit and writes: every write rebuilds the model from the stored texts.
#include <algorithm>
#include <string>
#include <vector>

#include "internal.hpp"

using namespace nb::literals;

namespace korvex {
namespace bm25_impl {

// ---------------------------------------------------------------- fit and writes

void fit_impl(RelevanceCore &self, nb::handle corpus, nb::handle parallel) {
    korvex::WriteMark mark(self.writes);
    korvex::check_list_arg(corpus, "corpus");
    (void)is_true(parallel);  // indexing is single-threaded; read for compatibility only
    if (corpus.is_none() || PyList_GET_SIZE(corpus.ptr()) == 0)
        raise_format(PyExc_ValueError, "corpus cannot be empty");

    nb::object tokens = G("bm25s").attr("tokenize")(corpus, "stopwords"_a = self.stopwords,
                                                          "stemmer"_a = self.stemmer, "show_progress"_a = false);
    // Texts without a single term (empty, stop words only, one-letter words)
    // leave the package an empty vocabulary, on which its indexing fails. A
    // vocabulary holding only the placeholder (no document contains it)
    // indexes them as documents that every query scores 0.
    nb::object vocab = getattr_or_none(tokens, "vocab");
    bool empty_vocab = false;
    if (!vocab.is_none()) {
        const Py_ssize_t n_vocab = length_of(vocab);
        empty_vocab = n_vocab == 0;
    }
    // The package indexes into the model it is given, one attribute after another;
    // it gets a copy of ours, which replaces ours only once it is complete, so an
    // interrupt or an error inside it leaves the held model as it was.
    nb::object model = G("copy").attr("copy")(self.model);
    if (empty_vocab) {
        nb::dict only;
        only[G("_EMPTY_QUERY_TOKEN")] = 0;
        tokens = tokens.attr("_replace")("vocab"_a = only);
        // The package's length normalisation divides by the mean length (0
        // here) on a path whose result is unused; keep numpy quiet about it.
        nb::object quiet = G("np").attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
        quiet.attr("__enter__")();
        try {
            model.attr("index")(tokens, "show_progress"_a = false);
        } catch (...) {
            quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } else {
        model.attr("index")(tokens, "show_progress"_a = false);
    }

    const Py_ssize_t n = PyList_GET_SIZE(corpus.ptr());
    nb::object copy = nb::steal(PyList_GetSlice(corpus.ptr(), 0, n));
    if (!copy.is_valid())
        raise_current();
    nb::object ids = self.ids;
    if (list_size(self.ids) != n) {
        nb::list fresh;
        for (Py_ssize_t i = 0; i < n; ++i)
            fresh.append(nb::str(std::to_string(i).c_str()));
        ids = std::move(fresh);
    }
    // Logged before the swaps: a handler is Python code, where an interrupt can
    // land, and a write that raises must not have gone in (a composite index
    // takes a raising write as one that changed nothing).
    self.logger.attr("info")("_RelevanceCore.fit \u2014 %d documents", n);
    // Everything is built: swaps only, no Python code, from here on.
    self.model = std::move(model);
    self.corpus = std::move(copy);
    self.ids = std::move(ids);
    self.version.bump();
}

// Runs `fit` on the index through Python, so a subclass's override runs.
void call_fit(RelevanceCore &self, nb::handle parallel) {
    nb::object obj = korvex::self_of(self);
    if (parallel.is_valid())
        obj.attr("fit")(self.corpus, "parallel"_a = parallel);
    else
        obj.attr("fit")(self.corpus);
}

void add_impl(RelevanceCore &self, nb::handle ids, nb::handle texts, nb::handle parallel) {
    korvex::WriteMark mark(self.writes);
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    const bool par = is_true(parallel);
    if (ids.is_none() || texts.is_none())
        raise_not_iterable_none();
    const Py_ssize_t n_new = PyList_GET_SIZE(ids.ptr());
    if (PyList_GET_SIZE(texts.ptr()) != n_new)
        raise_format(PyExc_ValueError, "ids and texts must have the same length (got %zd ids and %zd texts)", n_new,
                     PyList_GET_SIZE(texts.ptr()));

    const Py_ssize_t old_ids = list_size(self.ids);
    nb::object stored_corpus = self.corpus;
    const Py_ssize_t old_texts = list_size(stored_corpus);
    // Copies first: `ids` may be the index's own list.
    nb::object new_ids = nb::steal(PyList_GetSlice(ids.ptr(), 0, n_new));
    nb::object new_texts = nb::steal(PyList_GetSlice(texts.ptr(), 0, n_new));
    if (!new_ids.is_valid() || !new_texts.is_valid())
        raise_current();
    nb::object stored_ids = self.ids;
    if (PyList_SetSlice(stored_ids.ptr(), old_ids, old_ids, new_ids.ptr()) != 0)
        raise_current();
    if (PyList_SetSlice(stored_corpus.ptr(), old_texts, old_texts, new_texts.ptr()) != 0) {
        PyList_SetSlice(stored_ids.ptr(), old_ids, PY_SSIZE_T_MAX, nullptr);
        raise_current();
    }
    try {
        call_fit(self, nb::bool_(par));
    } catch (...) {
        // The rebuild failed before it took the texts: drop what was appended.
        if (self.corpus.ptr() == stored_corpus.ptr()) {
            nb::error_scope keep;
            PyList_SetSlice(stored_corpus.ptr(), old_texts, PY_SSIZE_T_MAX, nullptr);
            if (self.ids.ptr() == stored_ids.ptr())
                PyList_SetSlice(stored_ids.ptr(), old_ids, PY_SSIZE_T_MAX, nullptr);
        }
        throw;
    }
}

void update_impl(RelevanceCore &self, nb::handle ids, nb::handle texts) {
    korvex::WriteMark mark(self.writes);
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (ids.is_none() || texts.is_none())
        raise_not_iterable_none();

    nb::dict where;  // id -> last position holding it
    for (Py_ssize_t i = 0; i < list_size(self.ids); ++i)
        where[nb::handle(PyList_GET_ITEM(self.ids.ptr(), i))] = i;

    // Every id is checked before any text changes.
    const Py_ssize_t pairs = std::min(PyList_GET_SIZE(ids.ptr()), PyList_GET_SIZE(texts.ptr()));
    std::vector<Py_ssize_t> targets;
    targets.reserve(static_cast<size_t>(pairs));
    for (Py_ssize_t j = 0; j < pairs && j < PyList_GET_SIZE(ids.ptr()); ++j) {
        nb::object id = nb::borrow(PyList_GET_ITEM(ids.ptr(), j));
        PyObject *pos = PyDict_GetItemWithError(where.ptr(), id.ptr());
        if (!pos) {
            if (PyErr_Occurred())
                raise_current();
            raise_format(PyExc_ValueError, "ID %R not found in index; use add() to insert new documents.", id.ptr());
        }
        targets.push_back(PyLong_AsSsize_t(pos));
    }

    nb::object old = self.corpus;
    const Py_ssize_t n = list_size(old);
    nb::object updated = nb::steal(PyList_GetSlice(old.ptr(), 0, n));
    if (!updated.is_valid())
        raise_current();
    for (size_t j = 0; j < targets.size(); ++j) {
        if (j >= static_cast<size_t>(PyList_GET_SIZE(texts.ptr())) || targets[j] >= n)
            raise_format(PyExc_RuntimeError, "update arguments changed while in use");
        nb::object text = nb::borrow(PyList_GET_ITEM(texts.ptr(), j));
        if (PyList_SetItem(updated.ptr(), targets[j], text.release().ptr()) != 0)
            raise_current();
    }
    self.corpus = updated;
    try {
        call_fit(self, nb::handle());
    } catch (...) {
        if (self.corpus.ptr() == updated.ptr())
            self.corpus = old;
        throw;
    }
}

void delete_impl(RelevanceCore &self, nb::handle ids) {
    korvex::WriteMark mark(self.writes);
    korvex::check_list_arg(ids, "ids");
    if (ids.is_none())
        raise_not_iterable_none();

    nb::object gone = nb::steal(PySet_New(ids.ptr()));
    if (!gone.is_valid())
        raise_current();
    nb::object held = nb::steal(PySet_New(self.ids.ptr()));
    if (!held.is_valid())
        raise_current();
    nb::object missing = nb::steal(PyNumber_Subtract(gone.ptr(), held.ptr()));
    if (!missing.is_valid())
        raise_current();
    if (PySet_GET_SIZE(missing.ptr()) > 0)
        raise_format(PyExc_ValueError, "IDs not found in index: %R", missing.ptr());

    nb::object old_ids = self.ids, old_corpus = self.corpus;
    const Py_ssize_t n = list_size(old_ids);
    if (list_size(old_corpus) != n)
        raise_format(PyExc_RuntimeError, "the index's ids and texts differ in number");
    nb::list kept_ids, kept_texts;
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(old_ids.ptr()) && i < PyList_GET_SIZE(old_corpus.ptr());
         ++i) {
        nb::handle id = PyList_GET_ITEM(old_ids.ptr(), i);
        int in = PySet_Contains(gone.ptr(), id.ptr());
        if (in < 0)
            raise_current();
        if (!in) {
            kept_ids.append(id);
            kept_texts.append(nb::handle(PyList_GET_ITEM(old_corpus.ptr(), i)));
        }
    }
    if (PyList_GET_SIZE(kept_ids.ptr()) == 0)
        raise_format(PyExc_ValueError, "Cannot delete all documents from the index.");

    self.ids = kept_ids;
    self.corpus = kept_texts;
    try {
        call_fit(self, nb::handle());
    } catch (...) {
        if (self.corpus.ptr() == kept_texts.ptr()) {
            self.ids = old_ids;
            self.corpus = old_corpus;
        }
        throw;
    }
}

}  // namespace bm25_impl
}  // namespace korvex
