// Writes of the hash-match index: fit and add tokenise whole batches into new
// document rows (in parallel chunks for a large batch); update splices rows and
// delete selects them. Every write builds aside and swaps in at the end.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/id_append.hpp"
#include "korvex/args.hpp"
#include "korvex/id_errors.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/threads.hpp"

namespace keyword_impl {

using korvex::raise_format;

namespace {

// ---------------------------------------------------------------------------
// Build

struct Chunk {
    kw::TermTable table;
    std::vector<int32_t> last_doc;
    std::vector<int32_t> terms;     // chunk-local ids, rows one after another
    std::vector<int64_t> row_ends;  // per text: end of its row in `terms`
};

struct BuildingFlag {
    HashMatchCore &s;
    explicit BuildingFlag(HashMatchCore &core) : s(core) { s.building = true; }
    ~BuildingFlag() { s.building = false; }
};

// The texts of one write, owned until tokenising ends, and their storage.
struct TextBatch {
    std::vector<nb::object> keep;
    std::vector<kw::TextRef> refs;
};

TextBatch collect_texts(const HashMatchCore &s, nb::handle texts, int64_t start, bool fresh) {
    if (texts.is_none())
        raise_none_len();
    TextBatch batch;
    batch.keep = list_items(texts);
    std::vector<nb::object> &keep = batch.keep;
    const int64_t n = static_cast<int64_t>(keep.size());
    batch.refs.resize(keep.size());
    for (int64_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(keep[i].ptr()))
            raise_format(PyExc_TypeError, "corpus entries must be str, got %.200s", py_type_name(keep[i]));
        batch.refs[i] = text_ref(keep[i]);
    }
    if (start < 0 || (!fresh && static_cast<int64_t>(s.doc_indptr.size()) < start + 1))
        raise_format(PyExc_RuntimeError, "the document rows are out of step with the document count");
    if (start + n > INT32_MAX)
        raise_format(PyExc_OverflowError, "the index cannot hold more than %d documents", INT32_MAX);
    return batch;
}

// Where each chunk's texts begin and end: one chunk, or one per thread for a large
// parallel build.
std::vector<int64_t> chunk_bounds(int64_t n, bool parallel) {
    int t = 1;
    const int max_threads = korvex::omp_max_threads();
    if (parallel && n >= PARALLEL_BUILD_MIN_TEXTS && max_threads > 1)
        t = static_cast<int>(std::min<int64_t>(n, max_threads));
    std::vector<int64_t> bounds(static_cast<size_t>(t) + 1);
    for (int i = 0; i <= t; ++i)
        bounds[i] = static_cast<int64_t>(i) * n / t;
    return bounds;
}

// Scans every chunk's texts into its own term table and rows, one thread per
// chunk, with the interpreter lock released.
void tokenise_chunks(HashMatchCore &s, const std::vector<kw::TextRef> &refs, const std::vector<int64_t> &bounds,
                     std::vector<Chunk> &chunks) {
    const int t = static_cast<int>(chunks.size());
    std::atomic<int> out_of_memory{0}, too_many{0};
    auto tokenise = [&](int c, std::string &scratch) {
        Chunk &ch = chunks[c];
        try {
            // Room for about one term per five characters up front: regrowing large
            // arrays while other threads fault in their own pages serialises them.
            int64_t chars = 0;
            for (int64_t i = bounds[c]; i < bounds[c + 1]; ++i)
                chars += refs[i].length;
            ch.terms.reserve(static_cast<size_t>(chars / 5 + 16));
            ch.row_ends.reserve(static_cast<size_t>(bounds[c + 1] - bounds[c]));
            for (int64_t i = bounds[c]; i < bounds[c + 1]; ++i) {
                kw::scan_into_table(refs[i], static_cast<int32_t>(i), ch.table, ch.last_doc, ch.terms, scratch,
                                    s.stopwords, s.use_stopwords);
                ch.row_ends.push_back(static_cast<int64_t>(ch.terms.size()));
            }
        } catch (const kw::TooManyTerms &) {
            too_many.store(1);
        } catch (...) {
            out_of_memory.store(1);
        }
    };
    {
        BuildingFlag flag(s);
        korvex::GilRelease release;
        if (t == 1) {
            std::string scratch;
            tokenise(0, scratch);
        } else {
#pragma omp parallel num_threads(t)
            {
                std::string scratch;
#pragma omp for schedule(static)
                for (int c = 0; c < t; ++c) {
                    scratch.clear();
                    tokenise(c, scratch);
                }
            }
        }
    }
    if (too_many.load())
        raise_too_many_terms();
    if (out_of_memory.load())
        raise_format(PyExc_MemoryError, "failed to allocate memory while tokenising the corpus");
}

// The batch's distinct terms, chunk after chunk, each chunk's in first-occurrence
// order: the numbering is the same for every thread count. Fills `remap` with
// each chunk's local ids in batch ids and returns the batch's table.
const kw::TermTable &merge_chunk_terms(const std::vector<Chunk> &chunks, kw::TermTable &merged,
                                       std::vector<std::vector<int32_t>> &remap) {
    const bool one_chunk = chunks.size() == 1;
    const kw::TermTable &batch = one_chunk ? chunks[0].table : merged;
    if (!one_chunk) {
        size_t keys = 0, bytes = 0;
        for (const Chunk &ch : chunks) {
            keys += static_cast<size_t>(ch.table.size());
            bytes += ch.table.key_bytes();
        }
        merged.reserve(keys, bytes);
    }
    for (size_t c = 0; c < chunks.size(); ++c) {
        if (one_chunk) {  // the chunk's table is the batch's: ids map to themselves
            remap[0].resize(static_cast<size_t>(batch.size()));
            for (int32_t local = 0; local < batch.size(); ++local)
                remap[0][local] = local;
            break;
        }
        const kw::TermTable &table = chunks[c].table;
        remap[c].resize(static_cast<size_t>(table.size()));
        for (int32_t local = 0; local < table.size(); ++local) {
            const std::string_view term = table.key(local);
            bool inserted;
            remap[c][local] = merged.find_or_insert(term.data(), term.size(), table.hash_of(local), inserted);
        }
    }
    return batch;
}

// One vocabulary lookup per distinct term of the batch; new terms take the next
// free ids in batch order. Returns the vocabulary id of every batch id.
std::vector<int32_t> vocab_ids(const kw::TermTable &batch, kw::Vocab &target, bool fresh, size_t old_buckets) {
    std::vector<int32_t> to_vocab(static_cast<size_t>(batch.size()));
    if (fresh) {
        target.rehash(old_buckets);  // fit empties the map, its buckets stay
        target.reserve(static_cast<size_t>(batch.size()));
    }
    std::string key;
    for (int32_t b = 0; b < batch.size(); ++b) {
        key.assign(batch.key(b));
        auto it = fresh ? target.end() : target.find(key);
        if (it != target.end()) {
            to_vocab[b] = it->second;
            continue;
        }
        if (target.size() >= static_cast<size_t>(kw::kMaxId))
            throw kw::TooManyTerms();
        const int32_t id = static_cast<int32_t>(target.size());
        target.emplace(key, id);
        to_vocab[b] = id;
    }
    return to_vocab;
}

// The new document rows: those before `start` as held, then the chunks' rows with
// their terms in vocabulary ids.
void lay_out_rows(const HashMatchCore &s, const std::vector<Chunk> &chunks,
                  const std::vector<std::vector<int32_t>> &remap, const std::vector<int64_t> &bounds, int64_t start,
                  int64_t u, std::vector<int64_t> &rows_ptr, std::vector<int32_t> &rows_idx) {
    rows_ptr.assign(static_cast<size_t>(u) + 1, 0);
    if (start > 0)
        std::copy(s.doc_indptr.begin(), s.doc_indptr.begin() + start + 1, rows_ptr.begin());
    for (size_t c = 0; c < chunks.size(); ++c) {
        const std::vector<int64_t> &ends = chunks[c].row_ends;
        int64_t prev = 0;
        for (size_t j = 0; j < ends.size(); ++j) {
            const int64_t row = start + bounds[c] + static_cast<int64_t>(j);
            rows_ptr[row + 1] = rows_ptr[row] + (ends[j] - prev);
            prev = ends[j];
        }
    }
    rows_idx.resize(static_cast<size_t>(rows_ptr[u]));
    std::copy(s.doc_indices.begin(), s.doc_indices.begin() + (start > 0 ? rows_ptr[start] : 0), rows_idx.begin());
    for (size_t c = 0; c < chunks.size(); ++c) {
        int32_t *out = rows_idx.data() + rows_ptr[start + bounds[c]];
        const std::vector<int32_t> &map = remap[c];
        for (int32_t local : chunks[c].terms)
            *out++ = map[local];
    }
}

// One write's merge: what it reads, the vocabulary it extends and the rows it
// lays out. Native only, so it may run beside Python work on a second thread.
struct Assembly {
    const HashMatchCore &s;
    std::vector<Chunk> &chunks;
    const std::vector<int64_t> &bounds;
    kw::Vocab &target;
    bool fresh;
    size_t old_buckets;
    int64_t start, u;
    std::vector<int64_t> rows_ptr;
    std::vector<int32_t> rows_idx;

    // Merges the chunk vocabularies into `target` and lays out the new document rows.
    void run() {
        kw::TermTable merged;
        std::vector<std::vector<int32_t>> remap(chunks.size());
        const kw::TermTable &batch = merge_chunk_terms(chunks, merged, remap);
        const std::vector<int32_t> to_vocab = vocab_ids(batch, target, fresh, old_buckets);
        for (auto &map : remap)
            for (int32_t &id : map)
                id = to_vocab[id];
        lay_out_rows(s, chunks, remap, bounds, start, u, rows_ptr, rows_idx);
        remap.clear();
        chunks.clear();  // released before the postings are rebuilt, to lower the peak
        chunks.shrink_to_fit();
    }
};

// Runs the merge and the caller's Python work of the same write, each exception
// kept for the caller. With a thread team the two overlap: the caller's Python
// work (the default ids of a fit) runs on this thread while a second one merges.
void assemble_beside(HashMatchCore &s, Assembly &assembly, bool team, const std::function<void()> &with_gil,
                     std::exception_ptr &native_error, std::exception_ptr &gil_error) {
    bool assembled = false;
    if (team && with_gil) {
        BuildingFlag flag(s);
#pragma omp parallel num_threads(2)
        {
            if (omp_get_thread_num() == 1) {
                try {
                    assembly.run();
                } catch (...) {
                    native_error = std::current_exception();
                }
                assembled = true;
            } else {
                try {
                    with_gil();
                } catch (...) {
                    gil_error = std::current_exception();
                }
            }
        }
    } else if (with_gil) {
        try {
            with_gil();
        } catch (...) {
            gil_error = std::current_exception();
        }
    }
    if (!assembled && !gil_error) {
        try {
            assembly.run();
        } catch (...) {
            native_error = std::current_exception();
        }
    }
}

// Reports the first error of the merge or the caller's work, undoing the terms an
// add put in the vocabulary; otherwise swaps the new rows in.
void finish_build(HashMatchCore &s, Assembly &assembly, kw::Vocab &fresh_vocab, size_t old_size,
                  const std::exception_ptr &native_error, const std::exception_ptr &gil_error) {
    const bool fresh = assembly.fresh;
    try {
        if (native_error)
            std::rethrow_exception(native_error);
        if (gil_error)
            std::rethrow_exception(gil_error);
        if (fresh)  // reserved before the swap, so a failure leaves the old index
            kw::reserve_csr(s.term_indptr, s.term_indices, fresh_vocab.size(), assembly.rows_idx.size());
    } catch (const kw::TooManyTerms &) {
        if (!fresh)
            drop_terms_from(s.vocab, old_size);
        raise_too_many_terms();
    } catch (...) {
        if (!fresh)
            drop_terms_from(s.vocab, old_size);
        throw;
    }
    if (fresh) {
        check_writable(s);  // before the swap: nothing has changed yet
        s.vocab.swap(fresh_vocab);
        commit_rows(s, assembly.rows_ptr, assembly.rows_idx, assembly.u);  // capacity reserved above: cannot fail
        return;
    }
    try {
        commit_rows(s, assembly.rows_ptr, assembly.rows_idx, assembly.u);
    } catch (...) {
        drop_terms_from(s.vocab, old_size);
        throw;
    }
}

// Replaces the document rows from `start` on with the rows of `texts` and
// rebuilds the postings. `fresh` starts a new vocabulary (fit); otherwise new
// terms extend the existing one (add).
//
// `with_gil` is Python work of the caller that belongs to the same write; a
// parallel build runs it on the calling thread while a second thread merges.
void build_from_texts(HashMatchCore &s, nb::handle texts, int64_t start, bool parallel, bool fresh,
                      const std::function<void()> &with_gil = {}) {
    TextBatch batch = collect_texts(s, texts, start, fresh);
    const int64_t n = static_cast<int64_t>(batch.keep.size());
    const std::vector<int64_t> bounds = chunk_bounds(n, parallel);
    const int t = static_cast<int>(bounds.size()) - 1;
    std::vector<Chunk> chunks(static_cast<size_t>(t));
    tokenise_chunks(s, batch.refs, bounds, chunks);
    batch.keep.clear();

    kw::Vocab fresh_vocab;
    kw::Vocab &target = fresh ? fresh_vocab : s.vocab;
    const size_t old_size = target.size();
    Assembly assembly{s, chunks, bounds, target, fresh, s.vocab.bucket_count(), start, start + n, {}, {}};
    std::exception_ptr native_error, gil_error;
    assemble_beside(s, assembly, t > 1, with_gil, native_error, gil_error);
    finish_build(s, assembly, fresh_vocab, old_size, native_error, gil_error);
}

// Distinct term ids of one text in first-occurrence order, adding unseen terms to
// the vocabulary. `last_doc` spans the vocabulary and is shared by the texts of
// one call, each with its own document number.
void terms_for_text(HashMatchCore &s, nb::handle text, int32_t doc, std::vector<int32_t> &last_doc,
                    std::vector<int32_t> &out) {
    if (!PyUnicode_Check(text.ptr()))
        raise_format(PyExc_TypeError, "texts must be str, got %.200s", py_type_name(text));
    const kw::TextRef ref = text_ref(text);
    out.clear();
    std::string scratch;
    kw::scan_text(ref, scratch, [&](const std::string &term) {
        if (s.use_stopwords && s.stopwords.find(term) >= 0)
            return;
        auto it = s.vocab.find(term);
        int32_t id;
        if (it == s.vocab.end()) {
            if (s.vocab.size() >= static_cast<size_t>(kw::kMaxId))
                throw kw::TooManyTerms();
            kw::reserve_one_more(last_doc);
            id = static_cast<int32_t>(s.vocab.size());
            s.vocab.emplace(term, id);
            last_doc.push_back(-1);
        } else {
            id = it->second;
        }
        if (last_doc[id] == doc)
            return;
        kw::reserve_one_more(out);
        out.push_back(id);
        last_doc[id] = doc;
    });
}

// Position of a held id, checked against the rows.
int64_t position_of(HashMatchCore &s, nb::handle id) {
    PyObject *v = PyDict_GetItemWithError(id_map(s).ptr(), id.ptr());
    if (!v) {
        if (PyErr_Occurred())
            korvex::raise_current();
        nb::list one;
        one.append(id);
        korvex::raise_ids_not_in_index(one);
    }
    const int64_t p = korvex::to_index(v);
    if (p < 0 || p >= s.n_docs)
        raise_format(PyExc_RuntimeError, "The index's id map is out of step with its documents.");
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writes

void note_write(HashMatchCore &s, const std::vector<nb::object> *written) {
    nb::object ids;
    if (written) {
        ids = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(written->size())));
        if (!ids.is_valid()) {
            PyErr_Clear();  // no record: a savepoint for this write is refused, the write stands
        } else {
            for (size_t i = 0; i < written->size(); ++i)
                PyTuple_SET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i), nb::object((*written)[i]).release().ptr());
        }
    }
    s.last_written = ids;
    s.version.bump();
}

void fit(HashMatchCore &s, nb::handle corpus, nb::handle parallel) {
    korvex::WriteMark mark(s.writes);
    korvex::check_list_arg(corpus, "corpus");
    if (corpus.is_none())
        raise_none_len();
    const Py_ssize_t n = PyList_GET_SIZE(corpus.ptr());
    if (n == 0)
        raise_format(PyExc_ValueError, "corpus cannot be empty");
    const bool par = korvex::truthy(parallel);
    WriteScope scope(s);
    check_writable(s);
    // Ids held for another number of documents cannot describe this corpus.
    const Py_ssize_t held = PyList_GET_SIZE(ids_list(s).ptr());
    std::pair<nb::list, nb::dict> fresh_ids;
    const bool new_ids = held == 0 || held != n;
    build_from_texts(s, corpus, 0, par, true, [&] {
        if (new_ids)
            fresh_ids = default_ids(n);
    });
    if (new_ids) {
        s.ids = std::move(fresh_ids.first);
        s.id_to_pos = std::move(fresh_ids.second);
    }
    s.is_trained = true;
    note_write(s, nullptr);
}

void add(HashMatchCore &s, nb::handle ids, nb::handle texts, nb::handle parallel) {
    korvex::WriteMark mark(s.writes);
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (ids.is_none() || texts.is_none())
        raise_none_len();
    const Py_ssize_t n_ids = PyList_GET_SIZE(ids.ptr());
    const Py_ssize_t n_texts = PyList_GET_SIZE(texts.ptr());
    if (n_ids != n_texts)
        raise_format(PyExc_ValueError, "ids and texts must be the same length (%zd != %zd)", n_ids, n_texts);
    check_writable(s);
    WriteScope scope(s);

    if (!s.is_trained) {
        nb::list new_ids;
        for (nb::handle id : ids)
            new_ids.append(id);
        nb::dict new_map = enumerate_ids(new_ids);
        nb::object old_ids = s.ids, old_map = s.id_to_pos;
        s.ids = new_ids;
        s.id_to_pos = new_map;
        scope.release();  // the first add builds through fit, itself a write
        try {
            korvex::self_of(s).attr("fit")(texts, parallel);
        } catch (...) {
            if (!s.is_trained) {  // nothing was indexed: the ids go back too
                s.ids = std::move(old_ids);
                s.id_to_pos = std::move(old_map);
            }
            throw;
        }
        return;
    }

    // The ids' own __hash__ and __eq__ run below; a snapshot keeps the batch fixed.
    const std::vector<nb::object> id_items = list_items(ids);
    nb::list held = ids_list(s);
    nb::dict map = id_map(s);
    if (PyList_GET_SIZE(held.ptr()) == 0 && s.n_docs > 0) {
        // Loaded without ids: its documents answer searches under their positions
        // as text, so those become their ids before new ones are appended.
        auto base = default_ids(static_cast<Py_ssize_t>(s.n_docs));
        held = std::move(base.first);
        map = std::move(base.second);
    }
    nb::list present;
    for (const nb::object &id : id_items) {
        int r = PyDict_Contains(map.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (r)
            present.append(id);
    }
    if (nb::len(present) > 0)
        korvex::raise_ids_already_in("index", present);
    if (PyList_GET_SIZE(held.ptr()) != s.n_docs && PyList_GET_SIZE(held.ptr()) != 0)
        raise_format(PyExc_RuntimeError, "The index's ids are out of step with its documents.");
    const int64_t start = s.n_docs;
    const bool par = korvex::truthy(parallel);
    const korvex::IdAppend new_ids(id_items);  // runs the ids' __hash__ before anything changes
    // The ids go in first, whole or not at all, and come out again if the rows cannot.
    new_ids.commit(held, map, start);
    try {
        build_from_texts(s, texts, start, par, false);
    } catch (...) {
        new_ids.take_back(held, map, static_cast<Py_ssize_t>(start));
        throw;
    }
    s.ids = held;
    s.id_to_pos = map;
    note_write(s, &id_items);
}

void update(HashMatchCore &s, nb::handle ids, nb::handle texts) {
    korvex::WriteMark mark(s.writes);
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() before update().");
    if (ids.is_none() || texts.is_none())
        raise_none_len();
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    const Py_ssize_t n_texts = PyList_GET_SIZE(texts.ptr());
    if (n != n_texts)
        raise_format(PyExc_ValueError, "ids and texts must be the same length (%zd != %zd)", n, n_texts);
    WriteScope scope(s);
    std::vector<nb::object> id_items = list_items(ids), text_items = list_items(texts);
    nb::list missing;
    nb::dict map = id_map(s);
    for (const nb::object &id : id_items) {
        int r = PyDict_Contains(map.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r)
            missing.append(id);
    }
    if (nb::len(missing) > 0)
        korvex::raise_ids_not_in_index(missing);
    for (const nb::object &text : text_items)
        if (!PyUnicode_Check(text.ptr()))
            raise_format(PyExc_TypeError, "texts must be str, got %.200s", py_type_name(text));
    check_writable(s);

    std::vector<int64_t> pos(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        pos[i] = position_of(s, id_items[i]);

    const size_t old_size = s.vocab.size();
    try {
        // Row i of `fresh` replaces document pos[i]; a later text for the same
        // document wins.
        std::vector<std::vector<int32_t>> fresh(static_cast<size_t>(n));
        std::vector<int32_t> last_doc(s.vocab.size(), -1);
        for (Py_ssize_t i = 0; i < n; ++i)
            terms_for_text(s, text_items[i], static_cast<int32_t>(i), last_doc, fresh[i]);
        std::vector<int32_t> replaced_by(static_cast<size_t>(s.n_docs), -1);
        for (Py_ssize_t i = 0; i < n; ++i)
            replaced_by[pos[i]] = static_cast<int32_t>(i);

        std::vector<int64_t> rows_ptr;
        std::vector<int32_t> rows_idx;
        kw::splice_rows(s.doc_indptr, s.doc_indices, s.n_docs, replaced_by, fresh, rows_ptr, rows_idx);
        commit_rows(s, rows_ptr, rows_idx, s.n_docs);
        note_write(s, &id_items);
    } catch (const kw::TooManyTerms &) {
        drop_terms_from(s.vocab, old_size);
        raise_too_many_terms();
    } catch (...) {
        drop_terms_from(s.vocab, old_size);
        throw;
    }
}

void delete_ids(HashMatchCore &s, nb::handle ids) {
    korvex::WriteMark mark(s.writes);
    korvex::check_list_arg(ids, "ids");
    if (ids.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    WriteScope scope(s);
    nb::object given = nb::steal(PySet_New(ids.ptr()));
    if (!given.is_valid())
        korvex::raise_current();
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() before delete().");
    nb::dict map = id_map(s);
    nb::object missing = nb::steal(PySet_New(nullptr));
    if (!missing.is_valid())
        korvex::raise_current();
    for (nb::handle id : given) {
        int r = PyDict_Contains(map.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r && PySet_Add(missing.ptr(), id.ptr()) < 0)
            korvex::raise_current();
    }
    if (PySet_GET_SIZE(missing.ptr()) > 0)
        korvex::raise_ids_not_in_index(missing);
    const Py_ssize_t n_given = PySet_GET_SIZE(given.ptr());
    if (n_given == 0)
        return;  // names no document: nothing to do, whatever the index holds
    check_writable(s);
    nb::list held = ids_list(s);
    const Py_ssize_t n_held = PyList_GET_SIZE(held.ptr());
    if (n_held != s.n_docs)
        raise_format(PyExc_RuntimeError, "The index's ids are out of step with its documents.");
    if (n_given == n_held) {
        reset(s);
        note_write(s, nullptr);
        return;
    }
    std::vector<int64_t> survivors;
    survivors.reserve(static_cast<size_t>(n_held));
    nb::list kept;
    // A snapshot: the set test runs the ids' own __hash__ and __eq__, which could
    // change the list under a raw walk.
    const std::vector<nb::object> held_ids = list_items(held);
    for (Py_ssize_t p = 0; p < n_held; ++p) {
        nb::handle id = held_ids[static_cast<size_t>(p)];
        int r = PySet_Contains(given.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r) {
            survivors.push_back(p);
            kept.append(id);
        }
    }
    if (survivors.empty()) {  // every document was named (ids repeated across positions)
        check_writable(s);
        reset(s);
        note_write(s, nullptr);
        return;
    }
    nb::dict kept_map = enumerate_ids(kept);
    const int64_t m = static_cast<int64_t>(survivors.size());
    std::vector<int64_t> rows_ptr;
    std::vector<int32_t> rows_idx;
    kw::select_rows(s.doc_indptr, s.doc_indices, survivors, rows_ptr, rows_idx);
    commit_rows(s, rows_ptr, rows_idx, m);
    s.ids = std::move(kept);
    s.id_to_pos = std::move(kept_map);
    note_write(s, nullptr);
}

}  // namespace keyword_impl
