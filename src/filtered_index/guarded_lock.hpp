// Reader-writer lock of a filtered index: writes are exclusive, searches shared.
//
// A write changes the inner index and the filter store in two steps; a search
// that ran between them would combine the store's old positions with the inner
// index's new rows (or the reverse) and could return documents outside the
// caller's roles. Holding this lock exclusively across both steps, and shared
// across a search, rules that out while letting searches run side by side.
//
// Waiting happens with the interpreter lock released. Writers are preferred so
// a stream of searches cannot starve them. A thread that holds it shared may take
// it shared again (a search may search); a thread that holds it shared and asks
// for it exclusively, or holds it exclusively and asks again (a signal handler's
// search or save landing inside a write), is refused instead of deadlocking or
// seeing the write half-done.
//
// A fork takes a place in line on every live lock, as a waiting writer does: new
// calls wait behind it, and it waits only for the calls already under way. The
// state of a lock is reference-counted, so a fork hook that holds it never
// touches freed memory when the collector frees the index during the hooks.
#pragma once

#include <nanobind/nanobind.h>

#include "korvex/shutdown.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvex {

class SharedLock {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        long readers = 0;
        long waiting_writers = 0;
        long forks_waiting = 0;  // forks in line: calls not yet under way wait behind them
        bool writer = false;
        std::thread::id writer_id{};
        long writer_depth = 0;
        bool fork_nested = false;  // the fork hold was taken inside this thread's own write
    };
    using StatePtr = std::shared_ptr<State>;

public:
    // Every live lock is known to the fork hooks below (construction and
    // destruction happen with the GIL held, as the hooks read the registry).
    SharedLock() : s_(std::make_shared<State>()) { live().emplace(s_.get(), s_); }
    ~SharedLock() { live().erase(s_.get()); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

    // Across os.fork. Before it, the forking thread takes a place in line on
    // every live lock (searches, saves and writes that have not started yet wait
    // behind it), waits, the GIL released, for the calls under way to end, and
    // then holds every lock, so the child never inherits an index half-way
    // through a write on a thread it does not have. Holds of the forking thread
    // itself (a fork from inside a search or a write) stay as they are, and a
    // thread that already holds a lock may take more (its call is under way). It
    // never waits while holding the locks it takes, nor at all when `may_wait` is
    // false (the forking thread is inside a call that another thread's search may
    // be waiting for): then it holds what is free and the child lets go of what
    // other threads held. Call with the GIL held.
    static void before_fork(bool may_wait) {
        const std::thread::id me = std::this_thread::get_id();
        std::vector<StatePtr> line = snapshot();
        if (!may_wait) {
            for (const StatePtr &s : line) {
                std::lock_guard<std::mutex> g(s->m);
                if (fork_holdable(*s, me))
                    hold(*s, me, s);
            }
            return;
        }
        for (const StatePtr &s : line)
            join_line(*s);
        for (;;) {
            {
                GilRelease release(true);
                for (const StatePtr &s : line) {
                    std::unique_lock<std::mutex> g(s->m);
                    s->cv.wait(g, [&] { return fork_holdable(*s, me); });
                }
            }
            // Indexes made meanwhile join the line; then all are taken at once, or
            // none (a queued write may have started since the wait saw its lock free).
            for (const StatePtr &s : snapshot())
                if (std::find(line.begin(), line.end(), s) == line.end()) {
                    join_line(*s);
                    line.push_back(s);
                }
            bool all = true;
            for (const StatePtr &s : line) {
                std::lock_guard<std::mutex> g(s->m);
                if (!fork_holdable(*s, me)) {
                    all = false;
                    break;
                }
                hold(*s, me, s);
            }
            if (all)
                break;
            give_fork_holds();
        }
        for (const StatePtr &s : line) {
            std::lock_guard<std::mutex> g(s->m);
            --s->forks_waiting;
        }
    }
    static void after_fork_parent() { give_fork_holds(); }
    // The child has one thread: every lock's mutex and condition variable is made
    // anew (another thread may have been inside one when the process was
    // copied), nobody waits, and only the forking thread's own holds remain.
    static void after_fork_child() {
        const std::thread::id me = std::this_thread::get_id();
        std::vector<StatePtr> all = snapshot();
        for (const StatePtr &s : fork_held())
            if (std::find(all.begin(), all.end(), s) == all.end())
                all.push_back(s);
        for (const StatePtr &s : all) {
            new (&s->m) std::mutex();
            new (&s->cv) std::condition_variable();
            s->waiting_writers = 0;
            s->forks_waiting = 0;
            if (s->writer && s->writer_id != me) {
                s->writer = false;
                s->writer_depth = 0;
            }
            auto it = reads().find(s.get());
            s->readers = it == reads().end() ? 0 : it->second;
        }
        give_fork_holds();
    }

    // Acquire shared (exclusive = false) or exclusive. Call with the GIL held.
    void acquire(bool exclusive) {
        const std::thread::id me = std::this_thread::get_id();
        State &s = *s_;
        {
            std::lock_guard<std::mutex> g(s.m);
            if (s.writer && s.writer_id == me) {
                // Code run inside this thread's own write (a signal handler, an inner
                // index's code) would see its two sides half-changed.
                PyErr_SetString(PyExc_RuntimeError,
                                "FilteredIndex: this thread is writing the same index; it cannot search, save or "
                                "write it before that write ends.");
                throw nanobind::python_error();
            }
            auto it = reads().find(&s);
            const bool reading = it != reads().end() && it->second > 0;
            if (reading && !exclusive) {
                ++it->second;
                ++s.readers;
                ++holds();
                return;
            }
            if (reading && exclusive) {
                PyErr_SetString(PyExc_RuntimeError,
                                "FilteredIndex: a write cannot start while this thread is searching the same index.");
                throw nanobind::python_error();
            }
            if (try_take(s, exclusive, me))
                return;
            // Past the exit hook every other call is parked for good: waiting
            // for one would hang the exit.
            if (korvex::exiting()) {
                PyErr_SetString(PyExc_RuntimeError,
                                "FilteredIndex: the interpreter is exiting and another thread's call holds this "
                                "index.");
                throw nanobind::python_error();
            }
        }
        GilRelease release(true);
        std::unique_lock<std::mutex> g(s.m);
        if (exclusive) {
            ++s.waiting_writers;
            s.cv.wait(g, [&] { return !s.writer && s.readers == 0 && !behind_fork(s); });
            --s.waiting_writers;
        } else {
            s.cv.wait(g, [&] { return !s.writer && s.waiting_writers == 0 && !behind_fork(s); });
        }
        try_take(s, exclusive, me);
    }

    void release() {
        const std::thread::id me = std::this_thread::get_id();
        State &s = *s_;
        std::lock_guard<std::mutex> g(s.m);
        --holds();
        if (s.writer && s.writer_id == me) {
            if (--s.writer_depth == 0) {
                s.writer = false;
                s.cv.notify_all();
            }
            return;
        }
        auto it = reads().find(&s);
        if (it != reads().end() && --it->second == 0)
            reads().erase(it);
        // A fork from inside a search waits for the readers but its own to leave.
        if (--s.readers == 0 || s.forks_waiting != 0)
            s.cv.notify_all();
    }

private:
    static std::unordered_map<const State *, std::weak_ptr<State>> &live() {
        static auto *locks = new std::unordered_map<const State *, std::weak_ptr<State>>();
        return *locks;
    }
    // Owning references to every live lock's state. Call with the GIL held.
    static std::vector<StatePtr> snapshot() {
        std::vector<StatePtr> out;
        out.reserve(live().size());
        for (auto &entry : live())
            if (StatePtr s = entry.second.lock())
                out.push_back(std::move(s));
        return out;
    }
    static void join_line(State &s) {
        std::lock_guard<std::mutex> g(s.m);
        ++s.forks_waiting;
    }
    // The fork holds of the calling thread (two threads may fork at once), owned
    // until given back: the index may be freed in between.
    static std::vector<StatePtr> &fork_held() {
        thread_local std::vector<StatePtr> held;
        return held;
    }
    static void give_fork_holds() {
        for (const StatePtr &s : fork_held()) {
            std::lock_guard<std::mutex> g(s->m);
            fork_give(*s);
        }
        fork_held().clear();
    }

    // Locks of any index the calling thread holds (shared or exclusive, nested
    // holds counted): its call is under way, so a fork in line does not stop it.
    static long &holds() {
        thread_local long n = 0;
        return n;
    }
    // Called with the mutex held: a call that is not yet under way waits for the
    // forks in line.
    static bool behind_fork(const State &s) { return s.forks_waiting != 0 && holds() == 0; }

    // Called with the mutex held: no thread but `me` holds the lock.
    static bool fork_holdable(const State &s, std::thread::id me) {
        if (s.writer && s.writer_id != me)
            return false;
        auto it = reads().find(&s);
        return s.readers == (it == reads().end() ? 0 : it->second);
    }
    // Called with the mutex held, once fork_holdable: held as a writer by `me`
    // until fork_give.
    static void hold(State &s, std::thread::id me, const StatePtr &owner) {
        s.fork_nested = s.writer;
        if (s.writer) {
            ++s.writer_depth;
        } else {
            s.writer = true;
            s.writer_id = me;
            s.writer_depth = 1;
        }
        fork_held().push_back(owner);
    }
    static void fork_give(State &s) {
        if (s.fork_nested) {
            --s.writer_depth;
        } else {
            s.writer = false;
            s.writer_depth = 0;
        }
        s.cv.notify_all();
    }

    // Called with the mutex held; takes the lock when it is free for this mode.
    static bool try_take(State &s, bool exclusive, std::thread::id me) {
        if (behind_fork(s))
            return false;
        if (exclusive) {
            if (s.writer || s.readers != 0)
                return false;
            s.writer = true;
            s.writer_id = me;
            s.writer_depth = 1;
        } else {
            if (s.writer || s.waiting_writers != 0)
                return false;
            ++s.readers;
            ++reads()[&s];
        }
        ++holds();
        return true;
    }

    // Shared holds of each lock by the calling thread.
    static std::unordered_map<const State *, long> &reads() {
        thread_local std::unordered_map<const State *, long> counts;
        return counts;
    }

    StatePtr s_;
};

class SharedLockGuard {
public:
    SharedLockGuard(SharedLock &lock, bool exclusive) : lock_(lock) { lock_.acquire(exclusive); }
    ~SharedLockGuard() { lock_.release(); }
    SharedLockGuard(const SharedLockGuard &) = delete;
    SharedLockGuard &operator=(const SharedLockGuard &) = delete;

private:
    SharedLock &lock_;
};

}  // namespace korvex
