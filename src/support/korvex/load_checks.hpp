// Checks every load runs on what a saved directory says about itself: the kind
// its config.json names, and settings read back from JSON (a hand-edited or
// damaged file must be refused at load, not by every later search).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvex {
namespace nb = nanobind;

// ValueError naming both kinds when the config.json in `directory` (a path
// object) names a kind other than `kind` (a class whose directories may carry
// one of two kinds passes `also`). A directory without config.json, or one that
// names no kind, passes: older layouts have none, and a class load reads the
// files it needs itself. Returns the parsed config, or None without one.
nb::object check_saved_kind(nb::handle directory, const char *kind, const char *also = nullptr);

// The same test on a config already read (a dict) from `directory`.
void require_kind(nb::handle config, nb::handle directory, const char *kind, const char *also = nullptr);

// The class of an integer setting out of range: ValueError and OverflowError.
// The modules that read such settings create it at initialisation, so that its
// errors unpickle in a process that has raised none.
nb::handle setting_range_error();

// ValueError naming `key` and `file` unless `value` is an integer within
// [lo, hi]. JSON has one number type, so a float with an integral value (a
// setting saved as given, 64.0) passes; booleans, NaN, infinities and
// fractions do not.
int64_t setting_int(nb::handle value, const char *key, nb::handle file, int64_t lo, int64_t hi);

// A setting the index keeps as it was given and converts at each search (a
// constructor argument stored unchanged, 7.9 searching as 7): any number whose
// integer part lies within [lo, hi] passes, so such an index loads back as it
// was saved; NaN, infinities, text and values out of range do not.
int64_t setting_truncated(nb::handle value, const char *key, nb::handle file, int64_t lo, int64_t hi);

// The same for a setting that may also be null (None gives nullopt).
std::optional<int64_t> setting_int_or_null(nb::handle value, const char *key, nb::handle file, int64_t lo,
                                           int64_t hi);

// ValueError naming `key` and `file` unless `value` is a finite number within
// [lo, hi]; with `normal`, it must also be a normal double (no subnormal, whose
// reciprocal overflows).
double setting_float(nb::handle value, const char *key, nb::handle file, double lo, double hi, bool normal = false);

// ValueError naming `key`, its value and `file`: the setting is not `want`.
[[noreturn]] void bad_setting(nb::handle value, const char *key, nb::handle file, const char *want);

// ValueError "<what> in <directory>: <detail>. Refusing to load a mismatched index."
[[noreturn]] void refuse_mismatch(nb::handle directory, const std::string &detail);

// The two sides of a hybrid index (or a streaming shard, named by `where`) must
// describe the same documents: the same count, and the same ids where both keep
// them. A side that holds nothing (a text index kept without ids counts none)
// has nothing to compare. Refused with refuse_mismatch.
void require_sides_agree(nb::handle text, nb::handle vector, nb::handle directory, const std::string &where);

// True for an index that reports itself untrained and holding no documents (a
// text index loaded without its ids counts none but is trained).
bool holds_nothing(nb::handle index);

// The `size` an index reports, or -1 when it reports none.
int64_t reported_size(nb::handle index);

}  // namespace korvex
