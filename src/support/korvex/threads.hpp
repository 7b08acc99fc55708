// Threading helpers: OpenMP limits and failure collection inside parallel regions.
#pragma once

#include <atomic>

namespace korvex {

// omp_get_max_threads() for the calling thread, at least 1.
int omp_max_threads();

// Before a fork (a pthread_atfork prepare handler, set up once per process):
// lets the forking thread's OpenMP workers go, so the child can run parallel
// regions. The parent makes new workers at its next parallel region.
void release_openmp_threads();

// Counts failures (allocation, bad input found late) inside a parallel region,
// where nothing may throw; the caller raises once after the region ends.
class FailureCounter {
public:
    void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    bool any() const noexcept { return count_.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<long> count_{0};
};

// Raises MemoryError(msg) when the counter saw a failure. Call with the GIL held.
void raise_memory_error_if(const FailureCounter &failures, const char *msg);

}  // namespace korvex
