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
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvex {

class SharedLock {
public:
    // Every live lock is known to the fork hooks below (construction and
    // destruction happen with the GIL held, as the hooks run).
    SharedLock() { live().insert(this); }
    ~SharedLock() { live().erase(this); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

    // Across os.fork. Before it, the forking thread waits until no other thread
    // holds any live lock (a write or a search under way) and then holds them
    // all, so the child never inherits an index half-way through a write on a
    // thread it does not have. Holds of the forking thread itself (a fork from
    // inside a search or a write) stay as they are. It never waits while holding
    // one of the locks, nor at all when `may_wait` is false (the forking thread
    // is inside a call that another thread's search may be waiting for): then
    // it holds what is free and the child lets go of what other threads held.
    // Call with the GIL held.
    static void before_fork(bool may_wait) {
        const std::thread::id me = std::this_thread::get_id();
        if (!may_wait) {
            for (SharedLock *l : live()) {
                std::lock_guard<std::mutex> g(l->m_);
                if (l->fork_holdable(me)) {
                    l->fork_take(me);
                    fork_held().push_back(l);
                }
            }
            return;
        }
        for (;;) {
            bool busy = false;
            for (SharedLock *l : live()) {
                std::lock_guard<std::mutex> g(l->m_);
                if (!l->fork_holdable(me)) {
                    busy = true;
                    break;
                }
                l->fork_take(me);
                fork_held().push_back(l);
            }
            if (!busy)
                return;
            give_fork_holds();
            // Polled, the GIL let go: a lock is only read with the GIL held, so
            // none can be destroyed under this thread.
            nanobind::gil_scoped_release release;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static void after_fork_parent() { give_fork_holds(); }
    // The child has one thread: every lock's mutex and condition variable is made
    // anew (another thread may have been inside one when the process was
    // copied), nobody waits, and only the forking thread's own holds remain.
    static void after_fork_child() {
        const std::thread::id me = std::this_thread::get_id();
        for (SharedLock *l : live()) {
            new (&l->m_) std::mutex();
            new (&l->cv_) std::condition_variable();
            l->waiting_writers_ = 0;
            if (l->writer_ && l->writer_id_ != me) {
                l->writer_ = false;
                l->writer_depth_ = 0;
            }
            auto it = reads().find(l);
            l->readers_ = it == reads().end() ? 0 : it->second;
        }
        give_fork_holds();
    }

    // Acquire shared (exclusive = false) or exclusive. Call with the GIL held.
    void acquire(bool exclusive) {
        const std::thread::id me = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> g(m_);
            if (writer_ && writer_id_ == me) {
                // Code run inside this thread's own write (a signal handler, an inner
                // index's code) would see its two sides half-changed.
                PyErr_SetString(PyExc_RuntimeError,
                                "FilteredIndex: this thread is writing the same index; it cannot search, save or "
                                "write it before that write ends.");
                throw nanobind::python_error();
            }
            auto it = reads().find(this);
            const bool reading = it != reads().end() && it->second > 0;
            if (reading && !exclusive) {
                ++it->second;
                ++readers_;
                return;
            }
            if (reading && exclusive) {
                PyErr_SetString(PyExc_RuntimeError,
                                "FilteredIndex: a write cannot start while this thread is searching the same index.");
                throw nanobind::python_error();
            }
            if (try_take(exclusive, me))
                return;
        }
        nanobind::gil_scoped_release release;
        std::unique_lock<std::mutex> g(m_);
        if (exclusive) {
            ++waiting_writers_;
            cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
            --waiting_writers_;
        } else {
            cv_.wait(g, [&] { return !writer_ && waiting_writers_ == 0; });
        }
        try_take(exclusive, me);
    }

    void release() {
        const std::thread::id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> g(m_);
        if (writer_ && writer_id_ == me) {
            if (--writer_depth_ == 0) {
                writer_ = false;
                cv_.notify_all();
            }
            return;
        }
        auto it = reads().find(this);
        if (it != reads().end() && --it->second == 0)
            reads().erase(it);
        if (--readers_ == 0)
            cv_.notify_all();
    }

private:
    static std::unordered_set<SharedLock *> &live() {
        static std::unordered_set<SharedLock *> locks;
        return locks;
    }
    // The fork holds of the calling thread: two threads may fork at once.
    static std::vector<SharedLock *> &fork_held() {
        thread_local std::vector<SharedLock *> held;
        return held;
    }
    static void give_fork_holds() {
        for (SharedLock *l : fork_held()) {
            std::lock_guard<std::mutex> g(l->m_);
            l->fork_give();
        }
        fork_held().clear();
    }

    // Called with m_ held: no thread but `me` holds the lock.
    bool fork_holdable(std::thread::id me) {
        if (writer_ && writer_id_ != me)
            return false;
        auto it = reads().find(this);
        return readers_ == (it == reads().end() ? 0 : it->second);
    }
    // Called with m_ held, once fork_holdable: held as a writer by `me` until fork_give.
    void fork_take(std::thread::id me) {
        fork_nested_ = writer_;
        if (writer_) {
            ++writer_depth_;
        } else {
            writer_ = true;
            writer_id_ = me;
            writer_depth_ = 1;
        }
    }
    void fork_give() {
        if (fork_nested_) {
            --writer_depth_;
        } else {
            writer_ = false;
            writer_depth_ = 0;
        }
        cv_.notify_all();
    }

    // Called with m_ held; takes the lock when it is free for this mode.
    bool try_take(bool exclusive, std::thread::id me) {
        if (exclusive) {
            if (writer_ || readers_ != 0)
                return false;
            writer_ = true;
            writer_id_ = me;
            writer_depth_ = 1;
        } else {
            if (writer_ || waiting_writers_ != 0)
                return false;
            ++readers_;
            ++reads()[this];
        }
        return true;
    }

    // Shared holds of each lock by the calling thread.
    static std::unordered_map<const SharedLock *, long> &reads() {
        thread_local std::unordered_map<const SharedLock *, long> counts;
        return counts;
    }

    std::mutex m_;
    std::condition_variable cv_;
    long readers_ = 0;
    long waiting_writers_ = 0;
    bool writer_ = false;
    std::thread::id writer_id_{};
    long writer_depth_ = 0;
    bool fork_nested_ = false;  // the fork hold was taken inside this thread's own write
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
