// One CPU-feature probe and one override for every SIMD kernel.
//
// Kernels come in levels: the portable loop, then paths that need popcnt, AVX2
// and AVX-512 (F, BW, VL, DQ and VPOPCNTDQ together). A call picks the highest
// level both the CPU and the environment variable KORVEX_SIMD allow:
//   unset or ""                      the best the CPU has
//   "avx512", "avx2", "popcnt"       at most that level
//   "portable" (or anything else)    the portable loops only
// An unrecognised value restricts rather than being ignored, so a mistyped
// setting can never leave a path on that was meant to be off. The variable is
// read at each call, so a test can switch paths in-process (os.environ or
// pytest's monkeypatch) and check every path against the portable one.
//
// Header-only and Python-free: kernel headers include it and the native tests
// compile it without the extension modules. `active_level` reads the
// environment, so call it where nothing else may be changing the environment
// (with the interpreter lock held), once per call, never inside a loop.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#define KORVEX_X86 1
#endif

namespace korvex::simd {

enum class Level : int { Portable = 0, Popcnt = 1, Avx2 = 2, Avx512 = 3 };

inline const char *level_name(Level level) {
    switch (level) {
    case Level::Avx512: return "avx512";
    case Level::Avx2: return "avx2";
    case Level::Popcnt: return "popcnt";
    default: return "portable";
    }
}

// The level a setting of KORVEX_SIMD asks for (null or empty: no limit).
inline Level parse_level(const char *text) {
    if (!text || !*text)
        return Level::Avx512;
    for (Level level : {Level::Avx512, Level::Avx2, Level::Popcnt, Level::Portable})
        if (std::strcmp(text, level_name(level)) == 0)
            return level;
    return Level::Portable;
}

inline Level probe_cpu() {
#ifdef KORVEX_X86
    __builtin_cpu_init();
    const bool popcnt = __builtin_cpu_supports("popcnt");
    const bool avx2 = popcnt && __builtin_cpu_supports("avx2");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vpopcntdq"))
        return Level::Avx512;
    if (avx2)
        return Level::Avx2;
    if (popcnt)
        return Level::Popcnt;
#endif
    return Level::Portable;
}

// What this CPU supports, probed once.
inline Level cpu_level() {
    static const Level level = probe_cpu();
    return level;
}

inline Level min_level(Level a, Level b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

// The level a kernel call uses now: the CPU's, capped by KORVEX_SIMD.
inline Level active_level() { return min_level(cpu_level(), parse_level(std::getenv("KORVEX_SIMD"))); }

}  // namespace korvex::simd
