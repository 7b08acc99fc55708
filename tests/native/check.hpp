// A minimal test harness for the Python-free kernel headers: TEST(name) registers
// a case, CHECK / CHECK_EQ record a failure and carry on, main() runs them all and
// exits non-zero when any check failed.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace native_test {

struct Case {
    const char *name;
    std::function<void()> body;
};

// A function-local static is built on first use, so Register objects in any translation unit can
// append here during static initialisation before main runs.
inline std::vector<Case> &cases() {
    static std::vector<Case> all;
    return all;
}

inline int &failures() {
    static int n = 0;
    return n;
}

// Name of the case now running; main sets it before each body so fail can tag its message.
inline const char *&current() {
    static const char *name = "";
    return name;
}

// Constructing one at namespace scope registers a case before main; within one file cases keep
// declaration order.
struct Register {
    Register(const char *name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

// Counts and reports a failure but returns, so the case carries on after a failed check.
inline void fail(const char *file, int line, const std::string &what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: [%s] %s\n", file, line, current(), what.c_str());
}

template <class T> void print(std::ostream &os, const T &v) { os << v; }
// Overload for vectors, chosen over the generic one by partial ordering, printing elements as [a,
// b].
template <class T> void print(std::ostream &os, const std::vector<T> &v) {
    os << '[';
    for (size_t i = 0; i < v.size(); ++i)
        os << (i ? ", " : "") << v[i];
    os << ']';
}

template <class A, class B> void check_eq(const A &a, const B &b, const char *ea, const char *eb, const char *file, int line) {
    if (a == b)
        return;
    std::ostringstream os;
    os << ea << " == " << eb << " failed: ";
    print(os, a);
    os << " vs ";
    print(os, b);
    fail(file, line, os.str());
}

}  // namespace native_test

#define NT_CAT2(a, b) a##b
#define NT_CAT(a, b) NT_CAT2(a, b)
// NT_CAT pastes the test name into a unique registrar name; the braces after the macro become the
// body.
#define TEST(name)                                                                              \
    static void name();                                                                         \
    static native_test::Register NT_CAT(register_, name)(#name, name);                         \
    static void name()
// The do-while(0) wrapper keeps the macro one statement inside if/else.
#define CHECK(cond)                                                                             \
    do {                                                                                        \
        if (!(cond))                                                                            \
            native_test::fail(__FILE__, __LINE__, "CHECK(" #cond ") failed");                   \
    } while (0)
#define CHECK_EQ(a, b) native_test::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
