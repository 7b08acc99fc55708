/*
 * Runs every registered case in order, prints a summary, and returns 1 when any check failed.
 */
#include "check.hpp"

int main() {
    for (const auto &c : native_test::cases()) {
        native_test::current() = c.name;
        c.body();
    }
    const int failed = native_test::failures();
    std::printf("native kernel tests: %zu cases, %s\n", native_test::cases().size(),
                failed ? "FAILED" : "all checks passed");
    if (failed)
        std::fprintf(stderr, "%d check(s) failed\n", failed);
    return failed ? 1 : 0;
}
