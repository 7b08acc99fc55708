#include "korvex/threads.hpp"

#include <omp.h>

#include "korvex/args.hpp"

namespace korvex {

int omp_max_threads() {
    int n = omp_get_max_threads();
    return n < 1 ? 1 : n;
}

void release_openmp_threads() {
    // Frees the calling thread's pool of OpenMP workers (a no-op inside a
    // parallel region). A forked child has only the forking thread, but its pool
    // would still list the parent's workers, and the child's first parallel
    // region would wait for them for ever; with the pool gone it makes new ones.
    omp_pause_resource_all(omp_pause_soft);
}

void raise_memory_error_if(const FailureCounter &failures, const char *msg) {
    if (failures.any())
        raise_format(PyExc_MemoryError, "%s", msg);
}

}  // namespace korvex
