// FilteredIndex: any index plus a SQLFilter, kept position-aligned.
//
// The inner index holds texts and vectors and does the searching; the store
// holds the same documents' ids, metadata and role grants. Position p names the
// same document on both sides, so every write goes to both in a fixed order and
// a filtered search hands the store's allowed positions to the inner search as
// `candidates`. The inner index is used only through calls looked up by name.
#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>

#include <functional>
#include <optional>

#include "korvex/shared_lock.hpp"
#include "korvex/frozen.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/files.hpp"
#include "korvex/paths.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/globals.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/undo.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::raise_format;
using korvex::require_exact;

namespace {

korvex::ModuleGlobals G;  // module globals, looked up at each use

struct FilteredIndexObj {
    korvex::SharedLock lock;
};

void require_list(nb::handle obj, const char *name) { require_exact(obj, &PyList_Type, name); }

nb::object getattr_or(nb::handle obj, const char *name, nb::handle fallback) {
    nb::object v = korvex::find_attr(obj, name);
    return v.is_valid() ? v : nb::borrow(fallback);
}

// The bare class name (`__name__`), without the module prefix that the type
// name of a static extension type carries.
nb::object class_name(nb::handle obj) { return nb::handle((PyObject *)Py_TYPE(obj.ptr())).attr("__name__"); }

nb::object inner_of(nb::handle self) { return self.attr("_inner"); }
nb::object store_of(nb::handle self) { return self.attr("_filter"); }
korvex::SharedLock &lock_of(nb::handle self) { return nb::inst_ptr<FilteredIndexObj>(self)->lock; }

nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        korvex::raise_current();
    return nb::steal(r);
}

// (first, *rest) as a new tuple.
nb::tuple prepend(nb::handle first, nb::handle rest) {
    nb::list items;
    items.append(first);
    for (nb::handle a : rest)
        items.append(a);
    return nb::tuple(items);
}

// Removes a keyword-only argument from the extra keyword arguments.
nb::object pop_kw(nb::dict &kwargs, const char *name) {
    nb::str key(name);
    if (!kwargs.contains(key))
        return nb::none();
    nb::object v = kwargs[key];
    PyDict_DelItem(kwargs.ptr(), key.ptr());
    return v;
}

// The roles of each document, checked before anything is written: an entry is
// None/empty (no grant) or an iterable of role names. A str would otherwise be
// granted one role per character.
nb::list normalised_roles(nb::handle roles) {
    // A snapshot, read once: an entry's __bool__ or __iter__ may change the
    // caller's list, and the result must keep the length that was checked.
    PyObject *copy = PySequence_List(roles.ptr());
    if (!copy)
        korvex::raise_current();
    nb::list snapshot = nb::steal<nb::list>(copy);
    nb::list out;
    Py_ssize_t i = 0;
    for (nb::handle entry : snapshot) {
        if (!korvex::truthy(entry)) {
            out.append(nb::none());
        } else if (PyUnicode_Check(entry.ptr()) || PyBytes_Check(entry.ptr())) {
            raise_format(PyExc_TypeError,
                         "roles[%zd] must be a list of role names, not %.200s (a single role is written [%R]).", i,
                         korvex::tp_name_of(entry), entry.ptr());
        } else {
            nb::list names;
            for (nb::handle role : entry) {
                if (Py_TYPE(role.ptr()) != &PyUnicode_Type)
                    raise_format(PyExc_TypeError, "Role names must be str, got %.200s in roles[%zd]",
                                 korvex::tp_name_of(role), i);
                names.append(role);
            }
            out.append(names);
        }
        ++i;
    }
    return out;
}

// Runs `body` as one write of the store: inside its `_atomic` (one transaction,
// kept only when `body` returns), or as it stands for a store of another class
// that has none.
void as_one_write(nb::handle store, const std::function<void()> &body) {
    nb::object atomic = korvex::find_attr(store, "_atomic");
    nb::object fn = nb::cpp_function([&body]() { body(); });
    if (atomic.is_valid())
        atomic(fn);
    else
        fn();
}

// Whether this thread is inside a call of some filter store (holds its lock): a
// search on another thread may then be waiting for this one, so a fork from here
// must not wait for the searches under way.
bool inside_store_call() {
    // Read with no Python code run: a signal handler would run inside the fork hook
    // and its exception be lost.
    nb::object stores = korvex::import_module("korvex_engine._filter_store").attr("_STORES");
    for (nb::handle store : korvex::weak_set_members(stores)) {
        nb::object lock = nb::getattr(store, "_lock", nb::none());
        nb::object owned = lock.is_none() ? nb::object() : korvex::find_attr(lock, "_is_owned");
        if (owned.is_valid() && korvex::truthy(owned()))
            return true;
    }
    return false;
}

// An inner write raised. An interrupt (Ctrl-C, a timer's handler) lands wherever
// Python code runs, also in the inner index's last steps after its change went in,
// and an inner index of the caller's own may stop half-way; so what it did is read
// back from its own count and ids before the store's half is kept or dropped.
enum class Landed { Nothing, All, Part };

// The inner index's own count of its documents: its size, else the length of its
// ids; -1 when it tells neither. Read again after an inner write raised, so it
// never raises itself.
Py_ssize_t inner_count(nb::handle inner) {
    try {
        for (const char *name : {"size", "ids"}) {
            nb::object v = korvex::find_attr(inner, name);
            if (!v.is_valid() || v.is_none())
                continue;
            const Py_ssize_t n = PyLong_Check(v.ptr()) ? PyLong_AsSsize_t(v.ptr()) : PyObject_Length(v.ptr());
            if (n >= 0)
                return n;
            PyErr_Clear();
        }
    } catch (nb::python_error &) {
    }
    return -1;
}

Landed landed(Py_ssize_t before, Py_ssize_t after, Py_ssize_t change) {
    if (before < 0 || after < 0 || after == before)
        return Landed::Nothing;  // unchanged, or it cannot tell: as a failed write leaves it
    return after == before + change ? Landed::All : Landed::Part;
}

// The ids of `ids` that are (or, with `keep` false, are not) in `of`.
nb::list select_ids(nb::handle ids, nb::handle of, bool keep) {
    nb::object set = nb::steal(PySet_New(of.ptr()));
    if (!set.is_valid())
        korvex::raise_current();
    nb::list out;
    for (nb::handle id : ids) {
        int c = PySet_Contains(set.ptr(), id.ptr());
        if (c < 0)
            korvex::raise_current();
        if ((c == 1) == keep)
            out.append(id);
    }
    return out;
}

// Of `ids`, those the inner index holds now; None when it keeps no ids to tell.
nb::object held_by_inner(nb::handle inner, nb::handle ids) {
    try {
        nb::object held = korvex::find_attr(inner, "ids");
        if (!held.is_valid() || held.is_none())
            return nb::none();
        return select_ids(ids, held, true);
    } catch (nb::python_error &) {
        return nb::none();
    }
}

// Whether the inner index's ids end with `tail`, in that order.
bool ends_with(nb::handle inner, nb::handle tail) {
    try {
        nb::list held = nb::list(inner.attr("ids"));
        const size_t n = nb::len(tail), m = held.size();
        return n <= m && korvex::getitem(held, korvex::slice(m - n, m)).equal(tail);
    } catch (nb::python_error &) {
        return false;
    }
}

// Distinct ids, in their first order.
nb::list distinct(nb::handle ids) {
    nb::list out;
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid())
        korvex::raise_current();
    for (nb::handle id : ids) {
        int c = PySet_Contains(seen.ptr(), id.ptr());
        if (c < 0 || (!c && PySet_Add(seen.ptr(), id.ptr()) < 0))
            korvex::raise_current();
        if (!c)
            out.append(id);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Construction and writes

void init_index(FilteredIndexObj *t, nb::handle inner, nb::handle sql_filter) {
    new (t) FilteredIndexObj();
    nb::object self = nb::find(t);
    nb::setattr(self, "_inner", inner);
    nb::setattr(self, "_filter", sql_filter.is_none() ? G("SQLFilter")() : nb::borrow(sql_filter));
}

void add_impl(nb::handle self, nb::handle ids, nb::args args, nb::kwargs kwargs_in) {
    nb::dict kwargs = nb::dict(kwargs_in);
    nb::object metadata = pop_kw(kwargs, "metadata");
    nb::object roles = pop_kw(kwargs, "roles");
    require_list(ids, "ids");
    korvex::check_list_arg(metadata, "metadata");
    korvex::check_list_arg(roles, "roles");
    nb::list id_list = nb::list(ids);
    const size_t n = id_list.size();
    if (!metadata.is_none() && nb::len(metadata) != n)
        raise_format(PyExc_ValueError, "metadata length %zd != ids length %zd", (Py_ssize_t)nb::len(metadata),
                     (Py_ssize_t)n);
    if (!roles.is_none() && nb::len(roles) != n)
        raise_format(PyExc_ValueError, "roles length %zd != ids length %zd", (Py_ssize_t)nb::len(roles),
                     (Py_ssize_t)n);
    nb::list role_lists = roles.is_none() ? nb::list() : normalised_roles(roles);

    korvex::SharedLockGuard guard(lock_of(self), true);
    nb::object store = store_of(self);
    nb::object inner = inner_of(self);
    nb::dict ids_by_role;  // insertion-ordered: roles in the order first met
    for (size_t i = 0; i < role_lists.size(); ++i) {
        nb::handle names = role_lists[i];
        if (names.is_none())
            continue;
        for (nb::handle role : names) {
            if (!ids_by_role.contains(role))
                ids_by_role[role] = nb::list();
            nb::borrow<nb::list>(ids_by_role[role]).append(id_list[i]);
        }
    }
    // The store's rows, metadata and grants and the inner add form one write:
    // the store's part is one transaction that is committed only once the inner
    // index has taken the documents, so a refused role or value, or a failing
    // inner add, leaves neither side changed. Only the commit, which runs no
    // Python code, follows the inner add.
    const bool joined = korvex::find_attr(store, "_atomic").is_valid();
    const Py_ssize_t before = inner_count(inner);
    bool inner_started = false;
    std::optional<nb::python_error> landed_anyway;  // the inner add's error, its documents kept
    auto body = [&]() {
        store.attr("add")(id_list, metadata);
        for (auto [role, role_ids] : ids_by_role) {
            nb::list one;
            one.append(role);
            store.attr("grant")(role_ids, one);
        }
        inner_started = true;
        try {
            nb::object add = korvex::find_attr(inner, "add");
            if (add.is_valid()) {
                call(add, prepend(id_list, args), kwargs);
            } else {
                nb::object add_batch = korvex::find_attr(inner, "add_batch");
                if (!add_batch.is_valid())
                    raise_format(PyExc_TypeError, "%S has no add() or add_batch().", class_name(inner).ptr());
                call(add_batch, args, kwargs);
            }
        } catch (nb::python_error &e) {
            const Landed what = landed(before, inner_count(inner), static_cast<Py_ssize_t>(n));
            if (what == Landed::Nothing)
                throw;
            if (what == Landed::Part) {
                // The rows of the documents the inner index took stay, when it
                // appended them in the batch's order; else nothing lines up.
                nb::object kept = held_by_inner(inner, id_list);
                if (kept.is_none() || !ends_with(inner, kept))
                    throw;
                store.attr("delete")(select_ids(id_list, kept, false));
                store.attr("compact")();
            }
            landed_anyway.emplace(e);
        }
    };
    korvex::run_or_undo([&] { as_one_write(store, body); },
                        [&] {
                            if (!inner_started)
                                return;
                            // A store of another class kept its rows: they go again.
                            if (!joined)
                                store.attr("delete")(id_list);
                            // Compacting as well closes any gap that a delete made
                            // through sql_filter alone had left.
                            store.attr("compact")();
                        });
    if (landed_anyway)
        throw *landed_anyway;
}

void update_impl(nb::handle self, nb::handle ids, nb::args args, nb::kwargs kwargs_in) {
    nb::dict kwargs = nb::dict(kwargs_in);
    nb::object metadata = pop_kw(kwargs, "metadata");
    require_list(ids, "ids");
    korvex::check_list_arg(metadata, "metadata");
    nb::list id_list = nb::list(ids);
    if (!metadata.is_none() && nb::len(metadata) != id_list.size())
        raise_format(PyExc_ValueError, "metadata length %zd != ids length %zd", (Py_ssize_t)nb::len(metadata),
                     (Py_ssize_t)id_list.size());
    nb::object inner = inner_of(self);
    nb::object update = korvex::find_attr(inner, "update");
    if (!update.is_valid())
        raise_format(PyExc_NotImplementedError, "%S does not support update().", class_name(inner).ptr());
    korvex::SharedLockGuard guard(lock_of(self), true);
    const bool inner_part = args.size() != 0 || kwargs.size() != 0;
    nb::object store = store_of(self);
    if (metadata.is_none()) {
        if (inner_part)
            call(update, prepend(id_list, args), kwargs);
        return;
    }
    // The metadata is written first, in a transaction that is committed only
    // once the inner update succeeded: a refused entry leaves the inner index
    // untouched, and a failing inner update leaves the metadata as it was.
    as_one_write(store, [&] {
        store.attr("update")(id_list, metadata);
        if (inner_part)
            call(update, prepend(id_list, args), kwargs);
    });
}

void delete_impl(nb::handle self, nb::handle ids) {
    require_list(ids, "ids");
    nb::object inner = inner_of(self);
    nb::object del = korvex::find_attr(inner, "delete");
    if (!del.is_valid())
        raise_format(PyExc_NotImplementedError, "%S does not support delete().", class_name(inner).ptr());
    nb::list id_list = nb::list(ids);
    korvex::SharedLockGuard guard(lock_of(self), true);
    nb::object store = store_of(self);
    const Py_ssize_t before = inner_count(inner);
    std::optional<nb::python_error> landed_anyway;  // the inner delete's error, its deletion kept
    nb::object lost;  // the ids an inner delete that stopped half-way did remove
    auto inner_delete = [&] {
        try {
            del(id_list);
        } catch (nb::python_error &e) {
            nb::list wanted = distinct(id_list);
            const Landed what = landed(before, inner_count(inner), -static_cast<Py_ssize_t>(wanted.size()));
            if (what == Landed::Nothing)
                throw;
            if (what == Landed::Part) {
                nb::object still = held_by_inner(inner, wanted);
                if (still.is_none())
                    throw;
                lost = select_ids(wanted, still, false);
            }
            landed_anyway.emplace(e);
        }
    };
    if (korvex::find_attr(store, "_atomic").is_valid()) {
        // The store's delete and compaction first, in a transaction kept only with
        // the inner delete: an id the store does not hold is refused before the
        // inner index changes, and only the commit, which runs no Python code,
        // follows the inner delete. After an inner delete that removed only some
        // of the ids, the store's deletion is taken back and redone for those.
        try {
            as_one_write(store, [&] {
                store.attr("delete")(id_list);
                store.attr("compact")();
                inner_delete();
                if (lost.is_valid())
                    throw *landed_anyway;
            });
        } catch (nb::python_error &) {
            if (!lost.is_valid())
                throw;
        }
    } else {
        // A store of another class has no transaction to join: the ids are checked
        // as it will read them, the inner index goes first, and the store follows
        // what it did.
        nb::object check_ids = korvex::find_attr(store, "_positions_for");
        if (check_ids.is_valid())
            check_ids(id_list);
        inner_delete();
        if (!lost.is_valid())
            lost = id_list;
    }
    if (lost.is_valid())
        as_one_write(store, [&] {
            store.attr("delete")(lost);
            store.attr("compact")();
        });
    if (landed_anyway)
        throw *landed_anyway;
}

void store_write(nb::handle self, const char *method, nb::handle ids, nb::handle second, const char *second_name) {
    require_list(ids, "ids");
    require_list(second, second_name);
    korvex::SharedLockGuard guard(lock_of(self), true);
    store_of(self).attr(method)(ids, second);
}

// ---------------------------------------------------------------------------
// Search

nb::object candidates_impl(nb::handle self, nb::handle filter, nb::handle roles) {
    korvex::check_list_arg(roles, "roles");
    if (filter.is_none() && roles.is_none())
        return nb::none();
    return store_of(self).attr("positions")(filter, roles);
}

nb::object resolve_candidates_impl(nb::handle self, nb::handle filter, nb::handle roles, nb::handle candidates) {
    nb::object allowed = self.attr("candidates")(filter, roles);
    // The store's answer is one array object shared by every caller, any of whom
    // may change its dtype or shape from another thread while this search runs
    // Python code: the search reads the same frozen values through its own array.
    nb::object own = korvex::private_frozen(allowed);
    if (!own.is_none())
        allowed = own;
    if (candidates.is_none())
        return allowed;
    nb::object explicit_ = G("np").attr("asarray")(candidates, "dtype"_a = G("np").attr("int64"));
    if (nb::cast<long>(explicit_.attr("ndim")) != 1)
        raise_format(PyExc_ValueError, "candidates passed to FilteredIndex must be a 1D array of positions.");
    if (allowed.is_none())
        return explicit_;
    // `allowed` is already sorted and unique; sorting and de-duplicating the
    // caller's positions here lets the intersection skip NumPy's unique, which is
    // slow on large arrays. The result is the same ascending, unique array.
    nb::object sorted = G("np").attr("sort")(explicit_);
    const size_t n = nb::len(sorted);
    if (n > 1) {
        nb::object keep = G("np").attr("empty")(n, "dtype"_a = G("np").attr("bool_"));
        keep[nb::int_(0)] = nb::bool_(true);
        nb::object tail = sorted[nb::slice(nb::int_(1), nb::none(), nb::none())];
        nb::object head = sorted[nb::slice(nb::none(), nb::int_(-1), nb::none())];
        keep[nb::slice(nb::int_(1), nb::none(), nb::none())] = tail.attr("__ne__")(head);
        sorted = sorted[keep];
    }
    return G("np").attr("intersect1d")(allowed, sorted, "assume_unique"_a = true);
}

nb::object search_with(nb::handle self, const char *method, nb::args args, nb::kwargs kwargs_in) {
    nb::dict kwargs = nb::dict(kwargs_in);
    nb::object filter = pop_kw(kwargs, "filter");
    nb::object roles = pop_kw(kwargs, "roles");
    nb::object candidates = pop_kw(kwargs, "candidates");
    korvex::check_list_arg(roles, "roles");
    korvex::SharedLockGuard guard(lock_of(self), false);
    nb::object allowed = self.attr("_resolve_candidates")(filter, roles, candidates);
    if (!allowed.is_none())
        kwargs["candidates"] = allowed;
    return call(inner_of(self).attr(method), args, kwargs);
}

// ---------------------------------------------------------------------------
// Persistence and attributes

void save_impl(nb::handle self, nb::handle directory, nb::handle base_dir) {
    require_exact(directory, &PyUnicode_Type, "directory");
    korvex::SharedLockGuard guard(lock_of(self), false);  // both sides from one moment
    nb::object d = G("resolve_directory")(directory, base_dir);
    // The inner index's and the filter's saves join this one and commit together.
    korvex::SaveScope scope(d);
    korvex::make_directory(d);
    nb::object inner = inner_of(self);
    inner.attr("save")(nb::str(korvex::child(d, "inner")));
    store_of(self).attr("save")(nb::str(korvex::child(d, "filter")));
    nb::dict config;
    config["index_type"] = "filtered";
    config["inner_index_type"] = getattr_or(inner, "index_type", nb::none());
    G("write_config")(korvex::child(d, "config.json"), config);
    scope.commit();
}

nb::object load_impl(nb::handle cls, nb::handle directory, nb::handle base_dir) {
    require_exact(directory, &PyUnicode_Type, "directory");
    nb::object d = G("resolve_directory")(directory, base_dir);
    nb::object config = G("read_config")(korvex::child(d, "config.json"));
    korvex::require_kind(config, d, "filtered");
    nb::object inner = cls.attr("_load_inner")(nb::str(korvex::child(d, "inner")));
    nb::object store = G("SQLFilter").attr("load")(nb::str(korvex::child(d, "filter")));
    // The saved kind of the inner index: a different one means its directory
    // belongs to another save.
    nb::object saved_kind = config.attr("get")("inner_index_type");
    nb::object inner_kind = getattr_or(inner, "index_type", nb::none());
    if (PyUnicode_Check(saved_kind.ptr()) && PyUnicode_Check(inner_kind.ptr()) && !saved_kind.equal(inner_kind))
        raise_format(PyExc_ValueError,
                     "Corrupted index at '%U': config.json names a %R inner index but 'inner' holds a %R index. "
                     "Refusing to load a misaligned index.",
                     directory.ptr(), saved_kind.ptr(), inner_kind.ptr());
    nb::object inner_ids = getattr_or(inner, "ids", nb::none());
    if (korvex::truthy(inner_ids)) {
        nb::list got = nb::list(inner_ids);
        nb::object stored = store.attr("ids");
        if (!got.equal(stored))
            raise_format(PyExc_ValueError,
                         "Corrupted index at '%U': the inner index and the filter hold different ids (%zd vs %S). "
                         "Refusing to load a misaligned index.",
                         directory.ptr(), (Py_ssize_t)got.size(), store.attr("size").ptr());
    }
    // An inner index without ids (hybrid, streaming) still counts its documents,
    // and positions link the two sides only when the counts agree. One that
    // counts none (a text index kept without ids) has nothing to compare.
    const int64_t inner_size = korvex::reported_size(inner);
    nb::object store_size = store.attr("size");
    if ((inner_size > 0 || korvex::holds_nothing(inner)) && !nb::int_(inner_size).equal(store_size))
        raise_format(PyExc_ValueError,
                     "Corrupted index at '%U': the inner index holds %lld documents but the filter holds %S. "
                     "Refusing to load a misaligned index.",
                     directory.ptr(), (long long)inner_size, store_size.ptr());
    // Positions link the store to the inner index, and filtered writes keep them
    // 0..n-1: a store with gaps or an offset would filter to documents the inner
    // index does not hold, or to the wrong ones, while the counts agree.
    // The store's own check, not a position query: the time limit on callers'
    // filters must not refuse a sound save that is large or loads on a busy machine.
    if (!korvex::truthy(store.attr("_positions_dense")()))
        raise_format(PyExc_ValueError,
                     "Corrupted index at '%U': the filter does not hold its documents at positions 0 to %S - 1. "
                     "Refusing to load a misaligned index.",
                     directory.ptr(), store_size.ptr());
    return cls(inner, store);
}

nb::object is_trained_impl(nb::handle self) {
    nb::object size = store_of(self).attr("size");
    nb::object nonempty = nb::bool_(size > nb::int_(0));
    return nb::bool_(korvex::truthy(getattr_or(inner_of(self), "is_trained", nonempty)));
}

nb::object getattr_impl(nb::handle self, nb::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_') {
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        korvex::raise_current();
    }
    return nb::getattr(inner_of(self), name);
}

nb::object repr_impl(nb::handle self) {
    return nb::str("FilteredIndex({}, size={})").format(nb::repr(inner_of(self)), self.attr("size"));
}

}  // namespace

NB_MODULE(_guarded_index, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    m.doc() = "FilteredIndex: SQL metadata filtering and role-based access in front of any index.";

    G.bind(m);
    m.attr("np") = korvex::import_module("numpy");
    nb::module_ persistence = korvex::import_module("korvex_engine._persistence");
    for (const char *name : {"read_config", "resolve_directory", "write_config"})
        m.attr(name) = persistence.attr(name);
    m.attr("load_engine_from_directory") =
        korvex::import_module("korvex_engine._registry").attr("load_engine_from_directory");
    m.attr("SQLFilter") = korvex::import_module("korvex_engine._filter_store").attr("SQLFilter");
    // Registered after the filter store's hooks, so that they run before them: a
    // fork first waits for the index writes and searches under way (which take
    // store locks), then for the store calls.
    korvex::SharedLock::register_fork_hooks(inside_store_call);

    auto cls = nb::class_<FilteredIndexObj>(
        m, "FilteredIndex", nb::dynamic_attr(), nb::is_weak_referenceable(),
        "Any index plus a SQLFilter, searched with ``filter=`` / ``roles=``.\n\n"
        "``filter`` is a SQL WHERE fragment, a $-operator dict or a MetadataFilter chain over the\n"
        "documents' metadata. ``roles=None`` skips the access check; a list restricts results to\n"
        "documents granted to any of those roles (an empty list matches nothing). With neither a\n"
        "filter nor roles the inner index is searched unrestricted. The allowed positions reach the\n"
        "inner search as ``candidates`` (intersected with any ``candidates`` the caller gives).\n\n"
        "Writes go to both sides in a fixed order and are exclusive; searches run side by side,\n"
        "never in the middle of a write.");
    nb::setattr(cls, "_load_inner",
                korvex::import_module("builtins").attr("staticmethod")(G("load_engine_from_directory")));

    cls.def("__init__", &init_index, "inner"_a.none(), "sql_filter"_a.none() = nb::none());
    cls.def("add", &add_impl, nb::sig("def add(self, ids: list[str], *args, metadata: list[dict] | None = None, "
                                      "roles: list[list[str]] | None = None, **kwargs) -> None"),
            "ids"_a.none(), "args"_a, "kwargs"_a,
            "Register `ids` (with `metadata` and `roles`, one entry per id) in the filter, then add\n"
            "them to the inner index with the other arguments; the filter's rows are removed again\n"
            "when the inner add fails.");
    cls.def("update", &update_impl,
            nb::sig("def update(self, ids: list[str], *args, metadata: list[dict] | None = None, **kwargs) "
                    "-> None"),
            "ids"_a.none(), "args"_a, "kwargs"_a,
            "Replace documents in the inner index (when other arguments are given) and patch their\n"
            "metadata; positions do not change.");
    cls.def(
        "update_metadata",
        [](nb::handle self, nb::handle ids, nb::handle metadata) {
            store_write(self, "update", ids, metadata, "metadata");
        },
        "ids"_a.none(), "metadata"_a.none(), "Patch metadata for existing ids (see SQLFilter.update).");
    cls.def(
        "grant",
        [](nb::handle self, nb::handle ids, nb::handle roles) { store_write(self, "grant", ids, roles, "roles"); },
        "ids"_a.none(), "roles"_a.none(), "Grant every role of `roles` on every document of `ids`.");
    cls.def(
        "revoke",
        [](nb::handle self, nb::handle ids, nb::handle roles) { store_write(self, "revoke", ids, roles, "roles"); },
        "ids"_a.none(), "roles"_a.none(), "Revoke every role of `roles` on every document of `ids`.");
    cls.def("delete", &delete_impl, "ids"_a.none(),
            "Delete `ids` from the inner index and the filter, then compact the filter's positions to\n"
            "match the inner index's compacted rows.");
    cls.def("candidates", &candidates_impl, "filter"_a.none() = nb::none(), "roles"_a.none() = nb::none(),
            "Positions allowed by `filter` and `roles`, or None when neither is set. The positions are\n"
            "cached per filter and roles by the SQLFilter until its next write.");
    cls.def("_resolve_candidates", &resolve_candidates_impl, "filter"_a.none(), "roles"_a.none(),
            "candidates"_a.none(), "The restriction handed to the inner search, or None.");
    cls.def(
        "search", [](nb::handle self, nb::args args, nb::kwargs kwargs) { return search_with(self, "search", args, kwargs); },
        nb::sig("def search(self, *args, filter=None, roles: list[str] | None = None, candidates=None, **kwargs)"),
        "Search the inner index restricted to the documents `filter` and `roles` allow; every other\n"
        "argument goes to the inner search unchanged.");
    cls.def(
        "search_raw",
        [](nb::handle self, nb::args args, nb::kwargs kwargs) { return search_with(self, "search_raw", args, kwargs); },
        nb::sig("def search_raw(self, *args, filter=None, roles: list[str] | None = None, candidates=None, "
                "**kwargs)"),
        "`search_raw` counterpart of `search`.");
    cls.def("save", &save_impl, "directory"_a.none(), "base_dir"_a.none() = nb::none(),
            "Save the inner index under 'inner', the filter under 'filter', then config.json.");
    korvex::def_classmethod(cls, "load", &load_impl, "cls"_a, "directory"_a.none(), "base_dir"_a.none() = nb::none(),
                            "Load a saved filtered index; refuses one whose two sides hold different ids.");
    korvex::guard_load(cls);
    cls.def_prop_ro("inner", [](nb::handle self) { return inner_of(self); }, "The inner index.");
    cls.def_prop_ro("sql_filter", [](nb::handle self) { return store_of(self); },
                    "The SQLFilter store (writes through it reach the store alone).");
    cls.def_prop_ro("index_type", [](nb::handle) { return nb::str("filtered"); }, "\"filtered\".");
    cls.def_prop_ro("size", [](nb::handle self) { return store_of(self).attr("size"); },
                    "Number of documents, as the filter counts them.");
    cls.def_prop_ro("is_trained", &is_trained_impl,
                    "The inner index's is_trained, or whether the filter holds any document.");
    cls.def_prop_ro("ids", [](nb::handle self) { return store_of(self).attr("ids"); },
                    "Document ids in position order, from the filter.");
    cls.def("__getattr__", &getattr_impl, "name"_a.none(), "Other public attributes come from the inner index.");
    cls.def("__repr__", &repr_impl);
    korvex::account_calls(m);  // last: every function and method is defined
}
