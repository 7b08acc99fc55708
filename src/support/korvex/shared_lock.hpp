// Reader-writer lock of an index: writes are exclusive, searches shared.
//
// A write that changes an index in several steps holds it exclusively, so a
// search never sees the steps half-done; searches hold it shared and run side by
// side. A filtered index holds it across both of its sides (inner index and
// filter store); a streaming index's calls hold one reentrant lock of the module
// shared, and its appends hold its own exclusively.
//
// Waiting happens with the interpreter lock released. Writers are preferred so
// a stream of searches cannot starve them, and each write's end lets in the
// searches already waiting, so a stream of writes cannot starve searches. A thread that holds it shared may take
// it shared again (a search may search); a thread that holds it shared and asks
// for it exclusively, or holds it exclusively and asks again (a signal handler's
// search or save landing inside a write), is refused instead of deadlocking or
// seeing the write half-done -- unless the lock is reentrant, when the holder of
// the exclusive hold may take it again in either mode.
//
// A fork takes a place in line on every live lock of every module, as a waiting
// writer does: new calls wait behind it, and it waits only for the calls already
// under way. The line is one for the whole package (the modules share it, and
// every thread's holds, through a capsule): a call under way in one module that
// enters another module's index is under way there too. The state of a lock is
// reference-counted, so a fork hook that holds it never touches freed memory
// when the collector frees the index during the hooks.
#pragma once

#include <nanobind/nanobind.h>

#include "korvex/shutdown.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvex {

struct SharedLockState {
    std::mutex m;
    std::condition_variable cv;
    long readers = 0;
    long waiting_writers = 0;
    long waiting_readers = 0;
    // Fairness. A thread that lets go of the lock cannot take it again ahead of
    // the writers waiting. Each write's end starts a new generation and lets in
    // every reader waiting then (`entitled`) before the next writer: back-to-back
    // writes would otherwise shut searches out.
    unsigned long generation = 0;
    long entitled = 0;
    long forks_waiting = 0;  // forks in line: calls not yet under way wait behind them
    bool writer = false;
    bool reentrant = false;
    std::thread::id writer_id{};
    long writer_depth = 0;
    long fork_depth = 0;  // fork holds of the writing thread, nested ones counted
    // A forked child's copy of an index that another thread was writing: the
    // write may be half-done in it, so it refuses every call.
    bool torn = false;
};

// One os.fork of a thread, from its first before-hook to its last after-hook, as
// the fork hooks of one kind see it (a kind may register its hooks more than once).
// Forks nest: a signal handler, or a fork hook of the caller's, may fork during
// another fork's hooks, and Python then runs every hook of the inner fork in between.
// Python runs the before-hooks in the reverse order of registration and the
// after-hooks in that order: the first before-hook of a fork does the work, the last
// after-hook undoes it.
struct ForkHooks {
    std::vector<long> hooks;  // our before-hooks this fork ran, not yet matched by an after-hook
    long last_hook = 0;       // the one that ran last (they run in falling order)
};

// Before-hook `number`: true when it only joins the fork under way. One numbered no
// lower than the one that ran last starts a fork nested in that fork's hooks.
template <class Level>
bool joins_fork(std::vector<Level> &forks, long number) {
    if (forks.empty() || number >= forks.back().last_hook)
        return false;
    forks.back().last_hook = number;
    forks.back().hooks.push_back(number);
    return true;
}

// Before-hook `number`, which does not join: the level of the fork it starts.
template <class Level>
Level &start_fork(std::vector<Level> &forks, long number) {
    Level &level = forks.emplace_back();
    level.last_hook = number;
    level.hooks.push_back(number);
    return level;
}

// After-hook `number`: true when it is the last one of the innermost fork, whose
// work the caller then undoes (and pops its level). A hook registered during the
// before-hooks has no match.
template <class Level>
bool ends_fork(std::vector<Level> &forks, long number) {
    if (forks.empty())
        return false;
    std::vector<long> &hooks = forks.back().hooks;
    auto it = std::find(hooks.begin(), hooks.end(), number);
    if (it == hooks.end())
        return false;
    hooks.erase(it);
    return hooks.empty();
}

struct ForkLevel : ForkHooks {
    std::vector<std::shared_ptr<SharedLockState>> held;  // this fork's holds
    // Of the outermost fork: the frame that called os.fork (borrowed: it runs until
    // the fork's last hook) and that frame as the interpreter runs it.
    PyObject *frame = nullptr;
    const void *caller = nullptr;
};

// The holds of one thread, across every module.
struct SharedLockThread {
    long holds = 0;  // locks held (shared or exclusive, nested holds counted)
    // Loads under way: a call under way that a fork does not wait for (it builds an
    // object no other thread has), so nothing in it queues behind a fork while it
    // holds its directory, which a save the fork waits for may wait for.
    long loads = 0;
    // Our pending calls running a handler: os.fork cannot raise in one (Python runs
    // no other pending call meanwhile).
    long running_pending = 0;
    bool import_waited = false;  // this fork's before-hooks waited for the package's imports
    std::unordered_map<const SharedLockState *, long> reads;  // shared holds of each lock
    std::vector<ForkLevel> forks;  // this thread's forks under way, innermost last
};

// One per process, shared by every module; never destroyed.
struct ForkQueue {
    std::unordered_map<const SharedLockState *, std::weak_ptr<SharedLockState>> live;
    std::vector<bool (*)()> no_wait;  // a fork from here must not wait when one says so
    long hooks = 0;                   // fork hooks registered, each numbered in order
};

// The shared queue and the calling thread's holds. Call with the GIL held (the
// first call sets the queue up).
ForkQueue &fork_queue();
SharedLockThread &shared_lock_thread();
// Registers the fork hooks of the indexes again when concurrent.futures was
// imported after them: its fork hook takes a lock that is not reentrant, and a
// signal handler that forks after the indexes' wait must not find it taken.
void keep_fork_hooks_first();
// Once concurrent.futures is imported, registers (once per process) fork hooks that
// hold the main thread's Python signal handlers back from just before its fork hook
// takes its lock until the code that called os.fork is past that call, where they
// run. Call before registering hooks that must run ahead of these, with the GIL held.
void hold_back_signals_around_shutdown_hook();
// Whether concurrent.futures.thread, and so its fork hook (which holds a lock that is
// not reentrant across the fork), is there: hooks that wait must run before it.
bool shutdown_hook_registered();

// Runs the handlers of the signals that came while the outermost fork waited, at
// the end of that wait: at the next Python step they would run inside a later
// fork hook, where one that forks waits for ever on concurrent.futures' lock (not
// reentrant) its first run took. Their exceptions are kept, each later one with
// the earlier as its context, for raise_deferred_later. Call with the GIL held.
void run_pending_handlers();
// Runs the Python handler of a signal whose trip was already consumed (and whose
// byte already went to the wakeup fd, so tripping it again would report it twice
// to an asyncio loop): 0, or -1 with the handler's exception set. Nothing runs
// when the handler is SIG_IGN or SIG_DFL. Call with the GIL held.
int call_signal_handler(int signum);
// The same, at the next Python step of this process (an exception is on its way out).
void run_handler_later(int signum);
// Keeps the exception set, a signal handler's raised during the outermost fork's
// wait, for raise_deferred_later (raises it from here when another thread's is
// kept). Call with the GIL held.
void defer_handler_error();
// The fork is over (the last after-hook of the outermost fork of a hook that calls
// run_pending_handlers): a handler's exception from its before-hooks is raised at
// the next Python step of the parent in the code that called os.fork (by the call
// itself, which so returns no pid). The child of that fork left at once, before any
// of the caller's code ran in it; the child of a fork nested in its hooks drops it,
// as it does the signals of its parent. Call with the GIL held.
void raise_deferred_later(bool child);

// numba's global compiler lock, which a compile holds from start to end (numba is
// never imported for this: without it nobody compiles). Waits up to `seconds` (the
// GIL released; 0: not at all) for a compile of another thread to end; whether it
// still goes on. Call with the GIL held.
bool compile_goes_on(double seconds);
// concurrent.futures.thread imported during a fork's before-hooks (by a thread while
// they waited, an import they waited for, or a handler run there): its before-hook did
// not run, but its after-hooks let go of its lock. Free here, it is taken in that
// hook's place. Call with the GIL held.
void take_shutdown_lock_if_skipped();
// Registers a fork hook that waits for the imports of the package's own modules under
// way on other live threads (see import_wait.cpp). Every module's set-up registers one
// (init_module), so that the newest, registered by the import under way or the one
// before it, runs ahead of the fork hooks registered earlier, which may take locks that
// import needs (an import hook's); logging is imported first, so that its hook (which
// takes the lock loggers are made under) runs after the wait. Call with the GIL held.
void register_import_wait();
// In a forked child: when that lock was held by a thread the child does not have,
// numba's compiler may be half-way through that compile in this copy (its own
// state, LLVM's locks): every later compile raises RuntimeError instead of waiting
// for ever, and what is compiled already runs as before. Call with the GIL held.
void refuse_orphaned_compiles();

class SharedLock {
    using State = SharedLockState;
    using StatePtr = std::shared_ptr<State>;

public:
    // Every live lock is known to the fork hooks below (construction and
    // destruction happen with the GIL held, as the hooks read the registry).
    explicit SharedLock(bool reentrant = false) : s_(std::make_shared<State>()) {
        s_->reentrant = reentrant;
        keep_fork_hooks_first();
        fork_queue().live.emplace(s_.get(), s_);
    }
    ~SharedLock() { fork_queue().live.erase(s_.get()); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

    // Registers this module's os.fork hooks. Every module that makes locks
    // registers its own (a module does not know which others are imported); the
    // first before-hook that runs does the work and the last after-hook undoes
    // it. `no_wait`, when given, tells whether the forking thread is inside a call
    // that another thread's call may be waiting for. Call at module set-up, after
    // importing any module whose fork hooks must run after these.
    static void register_fork_hooks(bool (*no_wait)() = nullptr);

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
    // other threads held. When `bounded` (the forking thread is inside a call of
    // ours, so it may hold what the calls under way wait for) it does the same
    // once the calls under way have not ended within kBoundedForkWait. Either way
    // it first waits for a numba compile under way on another thread: its lock
    // would stay held for good in the child. Call with the GIL held.
    static void before_fork(bool may_wait, bool bounded) {
        const std::thread::id me = std::this_thread::get_id();
        std::vector<StatePtr> line = snapshot();
        const auto cap = std::chrono::steady_clock::now() + kCompileForkWait;
        // Past the exit hook every other call (a compile too) is parked for good: a
        // fork waits for none of them, and the child lets go of what they held.
        const bool stopped = exiting();
        // A compile waits for no call of ours, and may run outside them (in a load,
        // which a fork does not wait for): the one under way is waited for first.
        const double poll = std::chrono::duration<double>(kCompilePoll).count();
        while (!stopped && std::chrono::steady_clock::now() < cap && compile_goes_on(poll)) {
        }
        if (!may_wait || stopped) {
            hold_free(line, me);
            return;
        }
        for (const StatePtr &s : line)
            join_line(*s);
        auto deadline = std::chrono::steady_clock::now() + kBoundedForkWait;
        bool compiling = false;
        bool gave_up = false;
        for (;;) {
            {
                GilRelease release(true);
                for (const StatePtr &s : line) {
                    std::unique_lock<std::mutex> g(s->m);
                    auto free = [&] { return fork_holdable(*s, me); };
                    if (!bounded) {
                        s->cv.wait(g, free);
                    } else if (!s->cv.wait_until(g, deadline, free)) {
                        gave_up = true;
                        break;
                    }
                }
            }
            if (gave_up && wait_out_compile(deadline, cap, compiling)) {
                gave_up = false;
                continue;
            }
            if (gave_up) {
                // The calls under way may be waiting for something this thread
                // holds: it holds what is free, and the child lets go of the rest.
                hold_free(line, me);
                break;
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
            if (--s->forks_waiting == 0)
                s->cv.notify_all();
        }
    }
    static void after_fork_parent() { give_fork_holds(); }
    // The child has one thread: every lock's mutex and condition variable is made
    // anew (another thread may have been inside one when the process was
    // copied), nobody waits, and only the forking thread's own holds remain --
    // with those of the forks it is nested in, whose after-hooks are still to
    // run in the child.
    static void after_fork_child() {
        const std::thread::id me = std::this_thread::get_id();
        std::vector<StatePtr> all = snapshot();
        for (const ForkLevel &level : shared_lock_thread().forks)
            for (const StatePtr &s : level.held)
                if (std::find(all.begin(), all.end(), s) == all.end())
                    all.push_back(s);
        auto &reads = shared_lock_thread().reads;
        for (const StatePtr &s : all) {
            new (&s->m) std::mutex();
            new (&s->cv) std::condition_variable();
            s->waiting_writers = 0;
            s->waiting_readers = 0;
            s->entitled = 0;
            s->forks_waiting = 0;
            if (s->writer && s->writer_id != me) {
                s->fork_depth = 0;
                // A streaming append commits its fields in one step that runs no
                // Python code: a copy taken half-way holds the index as it was.
                if (!s->reentrant)
                    s->torn = true;
                s->writer = false;
                s->writer_depth = 0;
            }
            auto it = reads.find(s.get());
            s->readers = it == reads.end() ? 0 : it->second;
        }
        give_fork_holds();
        refuse_orphaned_compiles();
    }

    // Acquire shared (exclusive = false) or exclusive. Call with the GIL held.
    void acquire(bool exclusive) {
        const std::thread::id me = std::this_thread::get_id();
        State &s = *s_;
        SharedLockThread &t = shared_lock_thread();
        {
            std::lock_guard<std::mutex> g(s.m);
            if (s.torn) {
                PyErr_SetString(PyExc_RuntimeError,
                                "FilteredIndex: another thread was writing this index when the process forked; this "
                                "copy may be half-written and cannot be used.");
                throw nanobind::python_error();
            }
            auto it = t.reads.find(&s);
            const bool reading = it != t.reads.end() && it->second > 0;
            // Held only by this thread's forks, no write of its own under way: a
            // signal handler or a fork hook of the caller's calls from inside the
            // fork's hooks, or the child of a fork nested in them does.
            const bool fork_held = s.writer && s.writer_id == me && s.writer_depth == s.fork_depth;
            if (fork_held && !(exclusive && reading)) {
                ++s.writer_depth;
                ++t.holds;
                return;
            }
            if (s.writer && s.writer_id == me && !fork_held) {
                if (s.reentrant) {
                    ++s.writer_depth;
                    ++t.holds;
                    return;
                }
                // Code run inside this thread's own write (a signal handler, an inner
                // index's code) would see its two sides half-changed.
                PyErr_SetString(PyExc_RuntimeError,
                                "FilteredIndex: this thread is writing the same index; it cannot search, save or "
                                "write it before that write ends.");
                throw nanobind::python_error();
            }
            if (reading && !exclusive) {
                ++it->second;
                ++s.readers;
                ++t.holds;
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
                                s.reentrant ? "the interpreter is exiting and another thread's call holds this "
                                              "streaming index"
                                            : "FilteredIndex: the interpreter is exiting and another thread's call "
                                              "holds this index.");
                throw nanobind::python_error();
            }
        }
        GilRelease release(true);
        std::unique_lock<std::mutex> g(s.m);
        if (exclusive) {
            ++s.waiting_writers;
            s.cv.wait(g, [&] { return !s.writer && s.readers == 0 && !waits_for_readers(s) && !behind_fork(s); });
            --s.waiting_writers;
            take_exclusive(s, me);
        } else {
            const unsigned long since = s.generation;
            ++s.waiting_readers;
            s.cv.wait(g, [&] {
                return !s.writer && (s.waiting_writers == 0 || s.generation != since || in_call_beside_fork(s)) &&
                       !behind_fork(s);
            });
            --s.waiting_readers;
            if (s.generation != since && s.entitled > 0)
                --s.entitled;
            take_shared(s);
        }
        // A writer may be waiting for the entitled readers to be let in.
        s.cv.notify_all();
    }

    void release() {
        const std::thread::id me = std::this_thread::get_id();
        State &s = *s_;
        SharedLockThread &t = shared_lock_thread();
        std::lock_guard<std::mutex> g(s.m);
        --t.holds;
        if (s.writer && s.writer_id == me) {
            if (--s.writer_depth == 0) {
                s.writer = false;
                ++s.generation;
                s.entitled = s.waiting_readers;
                s.cv.notify_all();
            }
            return;
        }
        auto it = t.reads.find(&s);
        if (it != t.reads.end() && --it->second == 0)
            t.reads.erase(it);
        // A fork from inside a search waits for the readers but its own to leave.
        if (--s.readers == 0 || s.forks_waiting != 0)
            s.cv.notify_all();
    }

private:
    // How long a fork from inside a call waits for the calls under way: they may
    // wait for a lock the forking thread holds (its own call was interrupted by a
    // signal handler that forks, say, while holding a compiler's lock).
    static constexpr auto kBoundedForkWait = std::chrono::seconds(2);
    // A compile on another thread (a first search's, which takes seconds on a busy
    // machine) is waited for past that bound: it waits for none of our locks, and
    // a child copied during it could never compile. The limit in all covers only a
    // compile stuck on something else the forking thread holds.
    static constexpr auto kCompileForkWait = std::chrono::seconds(60);
    static constexpr auto kCompilePoll = std::chrono::milliseconds(10);

    // The bounded wait has reached its deadline: while another thread compiles, it
    // goes on in short steps, and once that compile ends the calls under way get
    // the bound afresh (one may compile again, or end). A compile of the forking
    // thread's own (a signal handler landed in it) is not waited for. Call with the
    // GIL held.
    static bool wait_out_compile(std::chrono::steady_clock::time_point &deadline,
                                 std::chrono::steady_clock::time_point cap, bool &compiling) {
        const auto now = std::chrono::steady_clock::now();
        if (now < cap && compile_goes_on(0)) {
            compiling = true;
            deadline = now + kCompilePoll;
            return true;
        }
        if (!compiling)
            return false;
        compiling = false;
        deadline = now + kBoundedForkWait;
        return true;
    }

    static void hold_free(const std::vector<StatePtr> &line, std::thread::id me) {
        for (const StatePtr &s : line) {
            std::lock_guard<std::mutex> g(s->m);
            if (fork_holdable(*s, me))
                hold(*s, me, s);
        }
    }

    // Owning references to every live lock's state. Call with the GIL held.
    static std::vector<StatePtr> snapshot() {
        auto &live = fork_queue().live;
        std::vector<StatePtr> out;
        out.reserve(live.size());
        for (auto &entry : live)
            if (StatePtr s = entry.second.lock())
                out.push_back(std::move(s));
        return out;
    }
    static void join_line(State &s) {
        std::lock_guard<std::mutex> g(s.m);
        ++s.forks_waiting;
    }
    // The fork holds of the calling thread (two threads may fork at once) are
    // owned until given back: the index may be freed in between.
    static void give_fork_holds() {
        auto &forks = shared_lock_thread().forks;
        if (forks.empty())
            return;
        auto &held = forks.back().held;
        for (const StatePtr &s : held) {
            std::lock_guard<std::mutex> g(s->m);
            fork_give(*s);
        }
        held.clear();
    }

    // A call of the calling thread is under way: it holds a lock of an index, or loads.
    static bool under_way() {
        const SharedLockThread &t = shared_lock_thread();
        return t.holds != 0 || t.loads != 0;
    }
    // Called with the mutex held: a call that is not yet under way waits for the
    // forks in line.
    static bool behind_fork(const State &s) { return s.forks_waiting != 0 && !under_way(); }
    // Called with the mutex held: a fork is in line and the calling thread's call
    // is under way. The fork waits for that call, so it must not wait in turn for
    // the calls queued behind the fork (the writers or entitled readers ahead of it).
    static bool in_call_beside_fork(const State &s) { return s.forks_waiting != 0 && under_way(); }
    // Called with the mutex held: a writer lets the readers entitled by the last
    // write's end go first.
    static bool waits_for_readers(const State &s) { return s.entitled != 0 && !in_call_beside_fork(s); }

    // Called with the mutex held: no thread but `me` holds the lock.
    static bool fork_holdable(const State &s, std::thread::id me) {
        if (s.writer && s.writer_id != me)
            return false;
        auto &reads = shared_lock_thread().reads;
        auto it = reads.find(&s);
        return s.readers == (it == reads.end() ? 0 : it->second);
    }
    // Called with the mutex held, once fork_holdable: held as a writer by `me`
    // until fork_give.
    static void hold(State &s, std::thread::id me, const StatePtr &owner) {
        if (s.writer) {
            ++s.writer_depth;
        } else {
            s.writer = true;
            s.writer_id = me;
            s.writer_depth = 1;
        }
        ++s.fork_depth;
        auto &forks = shared_lock_thread().forks;
        if (forks.empty())
            forks.emplace_back();
        forks.back().held.push_back(owner);
    }
    static void fork_give(State &s) {
        --s.fork_depth;
        if (--s.writer_depth == 0)
            s.writer = false;
        s.cv.notify_all();
    }

    // Called with the mutex held; takes the lock when it is free for this mode
    // and nobody waits ahead of the caller.
    static bool try_take(State &s, bool exclusive, std::thread::id me) {
        if (behind_fork(s) || s.writer)
            return false;
        if (exclusive) {
            if (s.readers != 0 || s.waiting_writers != 0 || s.entitled != 0)
                return false;  // the slow path decides who goes first
            take_exclusive(s, me);
        } else {
            if (s.waiting_writers != 0)
                return false;
            take_shared(s);
        }
        return true;
    }
    static void take_exclusive(State &s, std::thread::id me) {
        s.writer = true;
        s.writer_id = me;
        s.writer_depth = 1;
        ++shared_lock_thread().holds;
    }
    static void take_shared(State &s) {
        SharedLockThread &t = shared_lock_thread();
        ++s.readers;
        ++t.reads[&s];
        ++t.holds;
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
