#include "korvex/threads.hpp"

#include <omp.h>

#include "korvex/args.hpp"

namespace korvex {

int omp_max_threads() {
    int n = omp_get_max_threads();
    return n < 1 ? 1 : n;
}

void raise_memory_error_if(const FailureCounter &failures, const char *msg) {
    if (failures.any())
        raise_format(PyExc_MemoryError, "%s", msg);
}

}  // namespace korvex
