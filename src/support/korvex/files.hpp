// File writes for index saves: every file goes to a temporary name in the target
// directory and is renamed over the old one, so a failed or interrupted save never
// leaves a half-written file under the final name.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex {
namespace nb = nanobind;

// np.save of `array` (pickles refused) to `path` (a str or path object), atomically.
void save_npy_atomic(nb::handle path, nb::handle array);

// Removes the file at `path` when it exists (a stale file an earlier save wrote).
void remove_if_exists(nb::handle path);

}  // namespace korvex
