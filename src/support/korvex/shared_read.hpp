// Reads of caller memory that another thread may be writing while a kernel runs
// without the interpreter lock. Free of Python, so kernel headers can use it.
#pragma once

namespace korvex {

// One read of one element: the value that was checked is the value that is used
// (a plain load may be repeated or split by the compiler). Costs a plain load.
template <class T> inline T read_shared(const T *p) noexcept { return __atomic_load_n(p, __ATOMIC_RELAXED); }

}  // namespace korvex
