// Packing helpers of the vector index: per-dimension bucket boundaries learnt
// from training vectors, and the bucket codes of vectors under them.
//
// The grid is uniform with one common step for every dimension, centred per
// dimension on the middle of its robust range (0.05th to 99.95th percentile).
// A common step keeps squared L2 distances between codes proportional to the
// distances between the vectors, which the exact rerank relies on; equal-count
// (quantile) buckets would stretch dense regions and squeeze the tails.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/threads.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::Buffer;
using korvex::raise_format;

namespace {

nb::handle g_np;

constexpr int64_t kSampleRows = 131072;  // rows read per dimension when learning the range
constexpr double kTail = 0.0005;         // fraction clipped at each end of a dimension's range
constexpr int64_t kMaxLevels = 65536;

std::string shape_text(nb::handle arr) { return korvex::repr_of(arr.attr("shape")); }

nb::object as_float32_2d(nb::handle x, const char *name) {
    nb::object arr = g_np.attr("ascontiguousarray")(x, "dtype"_a = g_np.attr("float32"));
    if (nb::cast<int>(arr.attr("ndim")) != 2)
        raise_format(PyExc_ValueError, "%s must be a 2-D array, got shape %s", name, shape_text(arr).c_str());
    return arr;
}

nb::object generate_numba(nb::handle vectors, nb::handle levels_obj) {
    const int64_t levels = korvex::to_index(levels_obj);
    if (levels < 2 || levels > kMaxLevels)
        raise_format(PyExc_ValueError, "levels must lie in [2, %lld], got %lld", (long long)kMaxLevels,
                     (long long)levels);
    nb::object arr = as_float32_2d(vectors, "vectors");
    Buffer xb = Buffer::of<float>(arr, "float", 2);
    const int64_t n = xb.shape(0), dim = xb.shape(1);
    if (n == 0)
        raise_format(PyExc_ValueError, "cannot learn bucket boundaries from zero vectors");
    const float *x = xb.data<float>();
    bool finite = true;
    {
        korvex::GilRelease release;
        for (int64_t i = 0; i < n * dim; ++i)
            finite &= std::isfinite(x[i]);
    }
    if (!finite)
        raise_format(PyExc_ValueError, "vectors contains NaN or infinite values");

    nb::object out = g_np.attr("empty")(nb::make_tuple(dim, levels - 1), "dtype"_a = "float32");
    Buffer ob = Buffer::result_of<float>(out, "float", {dim, levels - 1});
    float *bnd = ob.data<float>();
    std::vector<double> lo(static_cast<size_t>(dim)), hi(static_cast<size_t>(dim));
    int changed = 0;
    {
        korvex::GilRelease release;
        const int64_t s = std::min(n, kSampleRows);
        const int threads = std::max(1, std::min<int>(korvex::omp_max_threads(), static_cast<int>(std::max<int64_t>(dim, 1))));
        int failed = 0;
#pragma omp parallel num_threads(threads) reduction(| : failed, changed)
        {
            std::vector<float> col;
            try {
                col.resize(static_cast<size_t>(s));
            } catch (...) {
                failed = 1;
            }
#pragma omp for schedule(dynamic, 1)
            for (int64_t j = 0; j < dim; ++j) {
                if (col.size() != static_cast<size_t>(s))
                    continue;
                // `x` may be the caller's own array, rewritten by another thread since it
                // was checked: the selection below needs finite values, so the copy is checked.
                bool finite_col = true;
                for (int64_t i = 0; i < s; ++i) {
                    const int64_t row = (s == n) ? i : static_cast<int64_t>((static_cast<__int128>(i) * n) / s);
                    col[i] = x[row * dim + j];
                    finite_col &= std::isfinite(col[i]);
                }
                if (!finite_col) {
                    changed = 1;
                    continue;
                }
                const int64_t a = static_cast<int64_t>(std::floor(kTail * static_cast<double>(s - 1)));
                const int64_t b = static_cast<int64_t>(std::ceil((1.0 - kTail) * static_cast<double>(s - 1)));
                std::nth_element(col.begin(), col.begin() + a, col.end());
                lo[j] = col[a];
                std::nth_element(col.begin() + a, col.begin() + b, col.end());
                hi[j] = col[b];
            }
        }
        if (failed)
            throw std::bad_alloc();
        double span = 0.0;
        for (int64_t j = 0; j < dim; ++j)
            span = std::max(span, hi[j] - lo[j]);
        const double step = span > 0.0 ? span / static_cast<double>(levels - 1) : 1.0;
        const double half = static_cast<double>(levels - 2) / 2.0;
        for (int64_t j = 0; j < dim && !changed; ++j) {
            const double mid = (lo[j] + hi[j]) / 2.0;
            for (int64_t i = 0; i < levels - 1; ++i)
                bnd[j * (levels - 1) + i] = static_cast<float>(mid + (static_cast<double>(i) - half) * step);
        }
    }
    ob = Buffer();
    if (changed)
        raise_format(PyExc_ValueError, "vectors contains NaN or infinite values");
    return out;
}

// Finite and ascending along every row. Branch-free, so checking a full 256-level
// grid costs little beside encoding one query.
bool boundaries_sound(const float *b, int64_t dim, int64_t nb_) {
    unsigned ok = 1;  // an unsigned accumulator keeps the loops vectorisable
    for (int64_t j = 0; j < dim; ++j) {
        const float *r = b + j * nb_;
        for (int64_t i = 0; i < nb_; ++i)
            ok &= static_cast<unsigned>(std::fabs(r[i]) <= FLT_MAX);  // false for NaN and infinities
        for (int64_t i = 1; i < nb_; ++i)
            ok &= static_cast<unsigned>(r[i] >= r[i - 1]);
    }
    return ok != 0;
}

// Code of value v: the number of boundaries at or below v (0 .. nb), by binary
// search over the row's sorted boundaries. NaN codes as 0.
template <class Code>
void encode_rows(const float *x, int64_t n, int64_t dim, const float *bnd, int64_t nb_, Code *out, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int64_t i = 0; i < n; ++i) {
        const float *row = x + i * dim;
        Code *o = out + i * dim;
        for (int64_t j = 0; j < dim; ++j) {
            const float v = row[j];
            const float *b = bnd + j * nb_;
            int64_t lo = 0, len = nb_;
            while (len > 0) {  // first boundary strictly above v; selects, not branches,
                const int64_t half = len / 2;  // since where a value falls is a coin toss
                const bool above = b[lo + half] <= v;
                lo = above ? lo + half + 1 : lo;
                len = above ? len - half - 1 : half;
            }
            o[j] = static_cast<Code>(lo);
        }
    }
}

nb::object encode_dataset(nb::handle vectors, nb::handle boundaries, nb::handle parallel) {
    const bool par = korvex::truthy(parallel);
    nb::object arr = as_float32_2d(vectors, "vectors");
    nb::object barr = g_np.attr("asarray")(boundaries);
    const std::string kind = nb::cast<std::string>(barr.attr("dtype").attr("kind"));
    if (nb::cast<int>(barr.attr("ndim")) != 2 || (kind != "f" && kind != "i" && kind != "u"))
        raise_format(PyExc_ValueError, "boundaries must be a 2-D numeric array, got shape %s",
                     shape_text(barr).c_str());
    barr = g_np.attr("ascontiguousarray")(barr, "dtype"_a = g_np.attr("float32"));
    Buffer xb = Buffer::of<float>(arr, "float", 2);
    Buffer bb = Buffer::of<float>(barr, "float", 2);
    const int64_t n = xb.shape(0), dim = xb.shape(1), nb_ = bb.shape(1);
    if (bb.shape(0) != dim)
        raise_format(PyExc_ValueError, "boundaries are for dimension %lld but the vectors have shape %s",
                     (long long)bb.shape(0), shape_text(arr).c_str());
    if (nb_ + 1 > kMaxLevels)
        raise_format(PyExc_ValueError, "boundaries give more than %lld levels", (long long)kMaxLevels);
    const float *b = bb.data<float>();
    if (!boundaries_sound(b, dim, nb_))
        raise_format(PyExc_ValueError, "boundaries must be finite and ascending in every dimension");
    const bool bytes = nb_ <= 255;
    nb::object out = g_np.attr("empty")(nb::make_tuple(n, dim), "dtype"_a = bytes ? "uint8" : "uint16");
    // A thread per 16k values or so: a batch of queries is worth spreading too.
    const int threads =
        par ? static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(korvex::omp_max_threads(), n * dim / 16384))) : 1;
    // The boundaries may be the caller's own array and change after the check above;
    // the binary search stays inside each row whatever the values, and a code never
    // exceeds nb_, which fits the element type.
    if (bytes) {
        Buffer ob = Buffer::result_of<uint8_t>(out, "uint8_t", {n, dim});
        korvex::GilRelease release;
        encode_rows<uint8_t>(xb.data<float>(), n, dim, b, nb_, ob.data<uint8_t>(), threads);
    } else {
        Buffer ob = Buffer::result_of<uint16_t>(out, "uint16_t", {n, dim});
        korvex::GilRelease release;
        encode_rows<uint16_t>(xb.data<float>(), n, dim, b, nb_, ob.data<uint16_t>(), threads);
    }
    return out;
}

}  // namespace

NB_MODULE(packing, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::require_numpy();
    g_np = korvex::import_module("numpy").release();
    m.doc() = "Per-dimension bucket boundaries and bucket codes of the vector index's code store.";
    m.def("generate_numba", &generate_numba, "vectors"_a.none(), "levels"_a.none() = 256,
          "Bucket boundaries for `levels` levels per dimension, learnt from `vectors`: a float32\n"
          "array of shape (dim, levels - 1), ascending along each row. The grid has one step for\n"
          "every dimension, so code distances stay proportional to vector distances.");
    m.def("encode_dataset", &encode_dataset, "vectors"_a.none(), "boundaries"_a.none(), "parallel"_a.none() = false,
          "Bucket codes of `vectors` (rows, dim): for each value the number of its dimension's\n"
          "boundaries at or below it, 0 .. levels - 1; C-contiguous uint8 (uint16 above 256 levels).");
    korvex::account_calls(m);  // last: every function and method is defined
}
