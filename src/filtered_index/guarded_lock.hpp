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

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace korvex {

class SharedLock {
public:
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
