// Row keys and visible positions.
//
// The `position` column of the four tables is a row key: unique, in the order
// the documents were added, and moved only by a physical renumbering. What the
// store reports as a document's position (its visible position) is kept here,
// natively, for the keys that differ from it. A delete then removes its rows
// and nothing else (the `docs` rows at once, the rest later: see
// KeyState::orphans), and a compaction renumbers the visible positions in
// memory, instead of moving every following row of four tables.
//
// Answers leaving the store are translated from keys to visible positions. A
// filter that reads the position column itself, and a save (whose file holds
// the visible positions), first make the keys equal to the visible positions
// by one physical renumbering in bulk.
//
// The state is replaced, never changed in place, while a write's transaction is
// open; the write wrappers put the state back whenever they roll the
// transaction back, so it always describes the rows the database holds.
#include <algorithm>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "internal.hpp"
#include "korvex/buffer.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/undo.hpp"

using namespace nb::literals;

namespace korvex {
namespace filter_store {

namespace {

// Named so that a subclass's own `_keys` or the like never takes its place.
constexpr const char *KEYS_ATTR = "_position_keys";

struct KeyMapObj {
    KeyStatePtr state;
    uint64_t commits = 0;  // transactions of this store committed so far
    int64_t in_use = 0;    // write bodies under way that hold row keys
    int64_t writes = 0;    // write calls under way, one inside another included
};

// Drops the holes at the end of a range: `end` is always one past a member.
void trim_end(int64_t &end, std::vector<int64_t> &holes) {
    while (!holes.empty() && holes.back() == end - 1) {
        holes.pop_back();
        --end;
    }
}

// How many of the sorted `holes` lie below x.
int64_t holes_below(const std::vector<int64_t> &holes, int64_t x) {
    return static_cast<int64_t>(std::lower_bound(holes.begin(), holes.end(), x) - holes.begin());
}

// The i-th (from 0) of 0, 1, 2, ... without the sorted `holes`: the first hole
// j with more than i members before it (holes[j] - j of them) ends the search.
int64_t select_past(const std::vector<int64_t> &holes, int64_t i) {
    size_t lo = 0, hi = holes.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (holes[mid] - static_cast<int64_t>(mid) > i)
            hi = mid;
        else
            lo = mid + 1;
    }
    return i + static_cast<int64_t>(lo);
}

// x of the range 0..end-1 without `from_holes`, as the member of the same rank
// in the range without `to_holes`; false when x is not a member.
bool holes_translate(const std::vector<int64_t> &from_holes, int64_t end, const std::vector<int64_t> &to_holes,
                     int64_t x, int64_t &out) {
    if (x < 0 || x >= end || std::binary_search(from_holes.begin(), from_holes.end(), x))
        return false;
    out = select_past(to_holes, x - holes_below(from_holes, x));
    return true;
}

bool key_to_visible(const KeyState &s, int64_t key, int64_t &out) {
    return holes_translate(s.khole, s.kend, s.vhole, key, out);
}

bool visible_to_key(const KeyState &s, int64_t vis, int64_t &out) {
    return holes_translate(s.vhole, s.vend, s.khole, vis, out);
}

std::vector<int64_t> merged(const std::vector<int64_t> &a, const std::vector<int64_t> &b) {
    std::vector<int64_t> out;
    out.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// A holes state as listed keys and their visible positions.
KeyState listed(const KeyState &h) {
    KeyState s;
    s.kind = KeyState::Mapped;
    s.orphans = h.orphans;
    s.keys.reserve(static_cast<size_t>(h.n));
    s.vis.reserve(static_cast<size_t>(h.n));
    int64_t k = 0, v = 0;
    size_t a = 0, b = 0;
    for (int64_t i = 0; i < h.n; ++i, ++k, ++v) {
        for (; a < h.khole.size() && h.khole[a] == k; ++a)
            ++k;
        for (; b < h.vhole.size() && h.vhole[b] == v; ++b)
            ++v;
        s.keys.push_back(k);
        s.vis.push_back(v);
    }
    return s;
}

KeyStatePtr make_state(KeyState s) {
    if (s.kind == KeyState::Holes) {
        trim_end(s.kend, s.khole);
        trim_end(s.vend, s.vhole);
        s.n = s.kend - static_cast<int64_t>(s.khole.size());
        if (s.khole.empty() && s.vhole.empty()) {
            KeyState dense;
            dense.kind = KeyState::Dense;
            dense.n = s.n;
            dense.orphans = std::move(s.orphans);
            return std::make_shared<const KeyState>(std::move(dense));
        }
        s.same_holes = s.khole == s.vhole;
        return std::make_shared<const KeyState>(std::move(s));
    }
    // The common shapes cost nothing to translate and nothing to keep.
    if (s.kind == KeyState::Same || s.kind == KeyState::Mapped) {
        const size_t n = s.keys.size();
        bool iota = n == 0 || s.keys.back() == static_cast<int64_t>(n) - 1;  // ascending, distinct, >= 0
        if (s.kind == KeyState::Mapped && !iota) {
            if (s.keys == s.vis) {
                s.kind = KeyState::Same;
                s.vis.clear();
                s.vis.shrink_to_fit();
            }
        }
        if (iota) {
            KeyState dense;
            dense.kind = KeyState::Dense;
            dense.n = static_cast<int64_t>(n);
            dense.orphans = std::move(s.orphans);
            return std::make_shared<const KeyState>(std::move(dense));
        }
    }
    return std::make_shared<const KeyState>(std::move(s));
}

KeyMapObj *map_of(nb::handle self) {
    nb::object m = nb::getattr(self, KEYS_ATTR, nb::none());
    if (m.is_none() || !nb::isinstance<KeyMapObj>(m)) {
        // A store made without the constructor or load: nothing is known of its keys.
        nb::object fresh = nb::cast(KeyMapObj{std::make_shared<const KeyState>()});
        nb::setattr(self, KEYS_ATTR, fresh);
        m = fresh;
    }
    return nb::inst_ptr<KeyMapObj>(m);
}

void set_state_of(nb::handle self, KeyStatePtr s) { map_of(self)->state = std::move(s); }

// Sorted, distinct int64 values of a list of Python ints.
std::vector<int64_t> sorted_keys(nb::handle positions) {
    std::vector<int64_t> out;
    for (nb::handle p : positions) {
        long long v = PyLong_AsLongLong(p.ptr());
        if (v == -1 && PyErr_Occurred())
            korvex::raise_current();
        out.push_back(static_cast<int64_t>(v));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<int64_t> live_keys_from_sql(nb::handle self) {
    std::vector<int64_t> keys;
    nb::object rows = fetchall(conn_of(self).attr("cursor")(), "SELECT position FROM docs ORDER BY position");
    keys.reserve(nb::len(rows));
    for (nb::handle row : rows) {
        long long v = PyLong_AsLongLong(first_item(row).ptr());
        if (v == -1 && PyErr_Occurred())
            korvex::raise_current();
        keys.push_back(static_cast<int64_t>(v));
    }
    return keys;
}

// `found` (int64 values) through `fn(src, dst, n)`, which writes the values
// kept into dst and returns how many: a new int64 array of them.
template <typename F> nb::object mapped_int64(nb::handle found, F &&fn) {
    nb::object arr = G("np").attr("ascontiguousarray")(found, "dtype"_a = G("np").attr("int64"));
    korvex::Buffer in = korvex::Buffer::of<int64_t>(arr, "const int64_t", 1);
    const int64_t n = in.size();
    nb::object out = G("np").attr("empty")(n, "dtype"_a = G("np").attr("int64"));
    korvex::Buffer ob = korvex::Buffer::of<int64_t>(out, "int64_t", 1, true);
    const int64_t kept = fn(in.data<int64_t>(), ob.data<int64_t>(), n);
    return kept == n ? out : out[nb::slice(nb::int_(0), nb::int_(kept), nb::none())];
}

}  // namespace

KeyStatePtr key_state(nb::handle self) { return map_of(self)->state; }

uint64_t key_commits(nb::handle self) { return map_of(self)->commits; }

void note_commit(nb::handle self) { ++map_of(self)->commits; }

void restore_key_state(nb::handle self, const KeyStatePtr &saved) {
    if (!saved)
        return;
    nb::object m = nb::getattr(self, KEYS_ATTR, nb::none());
    if (!m.is_none() && nb::isinstance<KeyMapObj>(m))
        nb::inst_ptr<KeyMapObj>(m)->state = saved;
}

KeysInUse::KeysInUse(nb::handle self) {
    map_of(self);
    map_ = nb::getattr(self, KEYS_ATTR);
    ++nb::inst_ptr<KeyMapObj>(map_)->in_use;
}

KeysInUse::~KeysInUse() { --nb::inst_ptr<KeyMapObj>(map_)->in_use; }

bool keys_held(nb::handle self) { return map_of(self)->in_use > 0; }

WriteUnderWay::WriteUnderWay(nb::handle self) {
    map_of(self);
    map_ = nb::getattr(self, KEYS_ATTR);
    ++nb::inst_ptr<KeyMapObj>(map_)->writes;
}

WriteUnderWay::~WriteUnderWay() { --nb::inst_ptr<KeyMapObj>(map_)->writes; }

int64_t writes_under_way(nb::handle self) { return map_of(self)->writes; }

void init_keys(nb::handle self, bool empty) {
    KeyState s;
    s.kind = empty ? KeyState::Dense : KeyState::Unknown;
    nb::setattr(self, KEYS_ATTR, nb::cast(KeyMapObj{std::make_shared<const KeyState>(std::move(s))}));
}

void keys_added(nb::handle self, int64_t first_key, int64_t count) {
    if (count <= 0)
        return;
    KeyStatePtr cur = key_state(self);
    switch (cur->kind) {
    case KeyState::Unknown:
        return;
    case KeyState::Dense:
        if (first_key == cur->n) {
            KeyState s = *cur;
            s.n += count;
            set_state_of(self, make_state(std::move(s)));
            return;
        }
        {
            // Not reached while the keys are 0..n-1 (the next key is n); kept exact anyway.
            KeyState s;
            s.kind = KeyState::Same;
            s.orphans = cur->orphans;
            s.keys.resize(static_cast<size_t>(cur->n));
            std::iota(s.keys.begin(), s.keys.end(), int64_t{0});
            for (int64_t i = 0; i < count; ++i)
                s.keys.push_back(first_key + i);
            set_state_of(self, make_state(std::move(s)));
        }
        return;
    case KeyState::Same: {
        KeyState s = *cur;
        for (int64_t i = 0; i < count; ++i)
            s.keys.push_back(first_key + i);
        set_state_of(self, make_state(std::move(s)));
        return;
    }
    case KeyState::Holes:
        if (first_key == cur->kend) {
            KeyState s = *cur;
            s.kend += count;
            s.vend += count;  // one past the highest, as below
            set_state_of(self, make_state(std::move(s)));
            return;
        }
        // Not reached while keys are added at the end; kept exact anyway.
        set_state_of(self, make_state(listed(*cur)));
        keys_added(self, first_key, count);
        return;
    case KeyState::Mapped: {
        KeyState s = *cur;
        // Visible positions follow the store's append rule: one past the highest.
        const int64_t next_vis = s.vis.empty() ? 0 : s.vis.back() + 1;
        for (int64_t i = 0; i < count; ++i) {
            s.keys.push_back(first_key + i);
            s.vis.push_back(next_vis + i);
        }
        set_state_of(self, make_state(std::move(s)));
        return;
    }
    }
}

// Whether a store loaded from a file (its keys unread) holds the keys 0..n-1:
// the count and the largest key tell, each read off the table's b-tree without
// a scan (asked together, they would scan it).
static bool loaded_keys_dense(nb::handle self, long long &count) {
    nb::object conn = conn_of(self);
    count = nb::cast<long long>(conn.attr("execute")("SELECT COUNT(*) FROM docs").attr("fetchone")()[0]);
    const long long top = nb::cast<long long>(
        conn.attr("execute")("SELECT COALESCE(MAX(position), -1) FROM docs").attr("fetchone")()[0]);
    return top == count - 1;  // not count == top + 1: a key may be the largest integer
}

void keys_before_delete(nb::handle self) {
    long long count = 0;
    if (key_state(self)->kind != KeyState::Unknown || !loaded_keys_dense(self, count))
        return;
    // Known dense, a delete keeps only the keys it deletes, as in a store built here.
    KeyState s;
    s.kind = KeyState::Dense;
    s.n = count;
    set_state_of(self, make_state(std::move(s)));
}

bool keys_can_leave_rows(nb::handle self) {
    const KeyState::Kind kind = key_state(self)->kind;
    return kind == KeyState::Dense || kind == KeyState::Holes;
}

namespace {

// Takes `next`, first cutting off the orphans at or past its next key (the
// keys an add takes again): returned, for their rows to go now.
std::vector<int64_t> take_state(nb::handle self, KeyStatePtr next) {
    std::vector<int64_t> now;
    if (next->orphan_count() != 0) {
        const int64_t end = next->kind == KeyState::Holes ? next->kend : next->n;
        const std::vector<int64_t> &o = *next->orphans;
        const auto cut = std::lower_bound(o.begin(), o.end(), end);
        if (cut != o.end()) {
            now.assign(cut, o.end());
            KeyState t = *next;
            t.orphans = cut == o.begin() ? nullptr : std::make_shared<const std::vector<int64_t>>(o.begin(), cut);
            next = std::make_shared<const KeyState>(std::move(t));
        }
    }
    set_state_of(self, std::move(next));
    return now;
}

}  // namespace

std::vector<int64_t> keys_deleted(nb::handle self, nb::handle positions, bool rows_left) {
    KeyStatePtr cur = key_state(self);
    if (rows_left && cur->kind != KeyState::Dense && cur->kind != KeyState::Holes)
        raise_format(PyExc_RuntimeError, "The filter store cannot leave rows of unlisted keys.");
    if (cur->kind == KeyState::Unknown)
        return {};  // keys equal visible positions, gaps included: still true without the rows
    const std::vector<int64_t> gone = sorted_keys(positions);
    if (gone.empty())
        return {};
    if (cur->kind == KeyState::Dense || cur->kind == KeyState::Holes) {
        // The deleted keys and their visible positions become holes: work in the
        // size of the deletion and of the holes so far, not of the store.
        KeyState s;
        if (cur->kind == KeyState::Holes) {
            s = *cur;
        } else {
            s.kind = KeyState::Holes;
            s.kend = s.vend = cur->n;
        }
        std::vector<int64_t> gk, gv;
        gk.reserve(gone.size());
        gv.reserve(gone.size());
        for (int64_t k : gone) {
            int64_t v = k;
            const bool held = cur->kind == KeyState::Dense ? k >= 0 && k < cur->n : key_to_visible(*cur, k, v);
            if (held) {
                gk.push_back(k);
                gv.push_back(v);  // ascending with the keys
            }
        }
        s.khole = merged(s.khole, gk);
        s.vhole = merged(s.vhole, gv);
        s.orphans = cur->orphans;
        if (rows_left && !gk.empty())
            s.orphans = std::make_shared<const std::vector<int64_t>>(
                cur->orphans ? merged(*cur->orphans, gk) : std::move(gk));
        return take_state(self, make_state(std::move(s)));
    }
    KeyState s;
    s.kind = cur->kind == KeyState::Mapped ? KeyState::Mapped : KeyState::Same;
    s.orphans = cur->orphans;
    if (cur->kind == KeyState::Dense) {
        const int64_t n = cur->n;
        s.keys.reserve(static_cast<size_t>(n) - std::min(gone.size(), static_cast<size_t>(n)));
        size_t g = 0;
        for (int64_t k = 0; k < n; ++k) {
            while (g < gone.size() && gone[g] < k)
                ++g;
            if (g < gone.size() && gone[g] == k)
                continue;
            s.keys.push_back(k);
        }
    } else {
        const bool mapped = cur->kind == KeyState::Mapped;
        s.keys.reserve(cur->keys.size());
        if (mapped)
            s.vis.reserve(cur->keys.size());
        size_t g = 0;
        for (size_t i = 0; i < cur->keys.size(); ++i) {
            const int64_t k = cur->keys[i];
            while (g < gone.size() && gone[g] < k)
                ++g;
            if (g < gone.size() && gone[g] == k)
                continue;
            s.keys.push_back(k);
            if (mapped)
                s.vis.push_back(cur->vis[i]);
        }
    }
    set_state_of(self, make_state(std::move(s)));
    return {};
}

void keys_compacted(nb::handle self) {
    KeyStatePtr cur = key_state(self);
    if (cur->kind == KeyState::Dense)
        return;
    if (cur->kind == KeyState::Holes) {
        KeyState s = *cur;
        s.vhole.clear();
        s.vend = s.n;
        set_state_of(self, make_state(std::move(s)));
        return;
    }
    KeyState s;
    if (cur->kind == KeyState::Unknown) {
        // Only a store loaded from a file is here: one look at the table tells
        // whether it has gaps, and only then are its keys read.
        long long count = 0;
        if (loaded_keys_dense(self, count)) {
            s.kind = KeyState::Dense;
            s.n = count;
            set_state_of(self, make_state(std::move(s)));
            return;
        }
        s.keys = live_keys_from_sql(self);
    } else {
        s.keys = cur->keys;
        s.orphans = cur->orphans;
    }
    s.kind = KeyState::Mapped;
    s.vis.resize(s.keys.size());
    std::iota(s.vis.begin(), s.vis.end(), int64_t{0});
    set_state_of(self, make_state(std::move(s)));
}

bool keys_are_visible(nb::handle self) { return !key_state(self)->translates(); }

nb::object to_visible(nb::handle self, nb::handle found) {
    KeyStatePtr cur = key_state(self);
    if (!cur->translates())
        return nb::borrow(found);
    const std::vector<int64_t> &keys = cur->keys;
    const std::vector<int64_t> &vis = cur->vis;
    bool missing = false;
    nb::object out = mapped_int64(found, [&](const int64_t *src, int64_t *dst, int64_t n) {
        korvex::GilRelease unlocked;
        if (cur->kind == KeyState::Holes) {
            // Answers come ascending: the holes below each key are counted on from
            // the last one, in one pass over them. A key out of order (the keys of
            // a write's ids, in the caller's order) is searched for afresh, so a
            // list in any order costs a search per key, never a pass per key.
            const std::vector<int64_t> &kh = cur->khole, &vh = cur->vhole;
            size_t a = 0, b = 0;
            for (int64_t i = 0; i < n; ++i) {
                const int64_t key = src[i];
                const bool restart = i > 0 && key < src[i - 1];
                if (restart)
                    a = static_cast<size_t>(std::lower_bound(kh.begin(), kh.end(), key) - kh.begin());
                while (a < kh.size() && kh[a] < key)
                    ++a;
                if (key < 0 || key >= cur->kend || (a < kh.size() && kh[a] == key)) {
                    missing = true;
                    break;
                }
                const int64_t rank = key - static_cast<int64_t>(a);
                if (restart)
                    b = static_cast<size_t>(select_past(vh, rank) - rank);
                while (b < vh.size() && vh[b] - static_cast<int64_t>(b) <= rank)
                    ++b;
                dst[i] = rank + static_cast<int64_t>(b);
            }
        } else {
            // Answers come ascending: each search starts where the last one ended.
            auto from = keys.begin();
            for (int64_t i = 0; i < n; ++i) {
                if (i > 0 && src[i] < src[i - 1])
                    from = keys.begin();
                auto it = std::lower_bound(from, keys.end(), src[i]);
                if (it == keys.end() || *it != src[i]) {
                    missing = true;
                    break;
                }
                dst[i] = vis[static_cast<size_t>(it - keys.begin())];
                from = it;
            }
        }
        return n;
    });
    if (missing)
        raise_format(PyExc_RuntimeError, "The filter store's rows and its positions disagree; reload it from a save.");
    return out;
}

nb::object to_keys(nb::handle self, nb::handle positions) {
    KeyStatePtr cur = key_state(self);
    if (!cur->translates())
        return nb::borrow(positions);
    const std::vector<int64_t> &keys = cur->keys;
    const std::vector<int64_t> &vis = cur->vis;
    nb::list out;
    for (nb::handle p : positions) {
        long long v = PyLong_AsLongLong(p.ptr());
        if (v == -1 && PyErr_Occurred())
            korvex::raise_current();
        if (cur->kind == KeyState::Holes) {
            int64_t key = 0;
            if (!visible_to_key(*cur, static_cast<int64_t>(v), key))
                raise_format(PyExc_RuntimeError, "No document of the filter store is at position %lld.", v);
            out.append(nb::int_(key));
            continue;
        }
        auto it = std::lower_bound(vis.begin(), vis.end(), static_cast<int64_t>(v));
        // A position no document holds reaches no row, never another document's.
        if (it == vis.end() || *it != v)
            raise_format(PyExc_RuntimeError, "No document of the filter store is at position %lld.", v);
        out.append(nb::int_(keys[static_cast<size_t>(it - vis.begin())]));
    }
    return out;
}

nb::object visible_list(nb::handle self, nb::handle keys) {
    if (!key_state(self)->translates())
        return nb::borrow(keys);
    return to_visible(self, keys).attr("tolist")();
}

namespace {

// Runs `statements` as one write of the store's own under its lock (a savepoint
// inside a write that is already open), and takes `next` as the state only once
// it is kept.
template <typename F> void own_write(nb::handle self, F &&statements, const KeyStatePtr &next) {
    KeyStatePtr cur = key_state(self);
    nb::object lock = self.attr("_lock");
    korvex::acquire_quietly(lock, HELD_AT_EXIT);
    try {
        nb::object conn = conn_of(self);
        if (korvex::truthy(conn.attr("in_transaction"))) {
            korvex::run_or_undo(
                [&] {
                    conn.attr("execute")("SAVEPOINT korvex_own_write");
                    statements(conn);
                    conn.attr("execute")("RELEASE korvex_own_write");
                    set_state_of(self, next);
                },
                [&] {
                    set_state_of(self, cur);
                    conn.attr("execute")("ROLLBACK TO korvex_own_write");
                    conn.attr("execute")("RELEASE korvex_own_write");
                });
        } else {
            korvex::run_or_undo(
                [&] {
                    conn.attr("execute")("BEGIN");
                    statements(conn);
                    conn.attr("commit")();
                    set_state_of(self, next);
                    note_commit(self);
                },
                [&] {
                    set_state_of(self, cur);
                    if (korvex::truthy(conn.attr("in_transaction")))
                        conn.attr("rollback")();
                });
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

KeyStatePtr without_orphans(const KeyState &s) {
    KeyState t = s;
    t.orphans.reset();
    return std::make_shared<const KeyState>(std::move(t));
}

}  // namespace

void delete_rows_of(nb::handle self, const std::vector<int64_t> &keys) {
    if (keys.empty())
        return;
    nb::list listed;
    for (int64_t k : keys)
        listed.append(nb::int_(k));
    // One statement per table, the keys bound as one JSON array of ints.
    nb::object bound = nb::make_tuple(G("json").attr("dumps")(listed));
    nb::object cur = conn_of(self).attr("cursor")();
    for (const char *sql : {"DELETE FROM metadata WHERE position IN (SELECT value FROM json_each(?))",
                            "DELETE FROM metadata_multi WHERE position IN (SELECT value FROM json_each(?))",
                            "DELETE FROM doc_access WHERE position IN (SELECT value FROM json_each(?))"})
        cur.attr("execute")(sql, bound);
}

void purge_orphans(nb::handle self) {
    KeyStatePtr cur = key_state(self);
    if (cur->orphan_count() == 0)
        return;
    own_write(
        self, [&](nb::handle) { delete_rows_of(self, *cur->orphans); }, without_orphans(*cur));
}

size_t orphan_count(nb::handle self) { return key_state(self)->orphan_count(); }

nb::object drop_orphans(nb::handle self, nb::handle found) {
    KeyStatePtr cur = key_state(self);
    if (cur->orphan_count() == 0)
        return nb::borrow(found);
    const std::vector<int64_t> &o = *cur->orphans;
    return mapped_int64(found, [&](const int64_t *src, int64_t *dst, int64_t n) {
        korvex::GilRelease unlocked;
        int64_t kept = 0;
        for (int64_t i = 0; i < n; ++i)
            if (!std::binary_search(o.begin(), o.end(), src[i]))
                dst[kept++] = src[i];
        return kept;
    });
}

// Moves every row whose key differs from its visible position to that position,
// in bulk, in four tables; afterwards keys and visible positions agree. The
// rows of orphan keys go first: the moved rows take keys they held.
void renumber_rows(nb::handle self) {
    KeyStatePtr cur = key_state(self);
    if (!cur->translates())
        return;
    // A write under way holds keys that the move would make stale: what it
    // writes would land on other rows, or on none.
    if (map_of(self)->in_use > 0)
        raise_format(PyExc_RuntimeError,
                     "A filter on position cannot run inside a write of the same filter store.");
    const std::vector<std::pair<int64_t, int64_t>> shifts = key_shifts(self);
    KeyState after;
    if (cur->kind == KeyState::Holes) {
        after = *cur;
        after.khole = cur->vhole;
        after.kend = cur->vend;
        after.orphans.reset();
    } else {
        after.kind = KeyState::Same;
        after.keys = cur->vis;
    }
    KeyStatePtr next = make_state(std::move(after));
    // Each table is rewritten whole, in row id order, with its positions
    // translated: a copy into a temporary table, an emptying (which SQLite does
    // by dropping pages) and one ordered insert cost far less than moving every
    // row through its indexes one by one.
    own_write(
        self,
        [&](nb::handle conn) {
            if (cur->orphan_count() != 0)
                delete_rows_of(self, *cur->orphans);
            nb::object cur_sql = conn.attr("cursor")();
            fill_shift_table(conn, shifts);
            const std::string position = visible_position_sql(shifts);
            for (const char *table : {"docs", "metadata", "metadata_multi", "doc_access"}) {
                const std::string t(table);
                const auto [cols, values] = translated_columns(cur_sql, "main", t, position);
                cur_sql.attr("execute")("DROP TABLE IF EXISTS temp.korvex_moved");
                cur_sql.attr("execute")("CREATE TEMP TABLE korvex_moved AS SELECT " + values + " FROM main." + t +
                                        " x ORDER BY x.rowid");
                cur_sql.attr("execute")("DELETE FROM main." + t);
                cur_sql.attr("execute")("INSERT INTO main." + t + " (" + cols +
                                        ") SELECT * FROM temp.korvex_moved ORDER BY rowid");
                cur_sql.attr("execute")("DROP TABLE temp.korvex_moved");
            }
            if (shifts.size() > kInlineShifts)
                cur_sql.attr("execute")("DELETE FROM temp.korvex_shift");
        },
        next);
}

namespace {

// Key holes kept beyond the documents' count (and beyond this many).
constexpr size_t kHolesKept = 1024;

}  // namespace

void renumber_if_holes_pile_up(nb::handle self) {
    KeyStatePtr cur = key_state(self);
    if (cur->kind != KeyState::Holes || !cur->translates() || map_of(self)->in_use > 0)
        return;
    if (cur->khole.size() <= std::max(kHolesKept, static_cast<size_t>(cur->n)))
        return;
    renumber_rows(self);
}

std::vector<std::pair<int64_t, int64_t>> key_shifts(nb::handle self) {
    std::vector<std::pair<int64_t, int64_t>> out;
    KeyStatePtr cur = key_state(self);
    if (!cur->translates())
        return out;
    if (cur->kind == KeyState::Holes) {
        // The shift changes only just past a hole of either range.
        int64_t k = 0, v = 0, last = 0;
        size_t a = 0, b = 0;
        for (int64_t i = 0; i < cur->n; ++i, ++k, ++v) {
            for (; a < cur->khole.size() && cur->khole[a] == k; ++a)
                ++k;
            for (; b < cur->vhole.size() && cur->vhole[b] == v; ++b)
                ++v;
            if (k - v != last)
                out.emplace_back(k, k - v);
            last = k - v;
        }
        return out;
    }
    int64_t last = 0;
    for (size_t i = 0; i < cur->keys.size(); ++i) {
        const int64_t shift = cur->keys[i] - cur->vis[i];
        if (shift != last)
            out.emplace_back(cur->keys[i], shift);
        last = shift;
    }
    return out;
}

void define_key_map(nb::module_ &m) {
    nb::class_<KeyMapObj>(m, "_KeyMap", "Which row keys of a filter store stand for which positions.")
        .def("__repr__", [](KeyMapObj &k) {
            // Holes read as what they stand for: keys visible as themselves or not.
            const char *kinds[] = {"unknown", "dense", "same", "mapped"};
            const KeyState &s = *k.state;
            if (s.kind == KeyState::Holes)
                return nb::str("<_KeyMap {} of {}, {} holes>")
                    .format(kinds[s.same_holes ? KeyState::Same : KeyState::Mapped], s.n, s.khole.size());
            const size_t n = s.kind == KeyState::Dense ? static_cast<size_t>(s.n) : s.keys.size();
            return nb::str("<_KeyMap {} of {}>").format(kinds[s.kind], n);
        });
}

}  // namespace filter_store
}  // namespace korvex
