// The numeric part of the depth tuner (src/tuning/depth_grid.hpp).
#include "check.hpp"
#include "depth_grid.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace tu = korvex::tuning;

namespace {

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

// Two corpus nodes and two cutoff nodes with the same curves, three depths
// (10, 100, 1000). Codes decode with step 1 from -65535, so the log value per
// depth is 0, -5, -10; recall codes decode to 0.5, 0.8, 0.9.
tu::Grid small_grid() {
    tu::Grid g;
    g.C = 2;
    g.K = 2;
    g.D = 3;
    g.cutoff = {10, 20};
    g.depth = {10, 100, 1000};
    g.needs_corpus = {0, 500};
    g.vector_k = {30, 50};
    g.log_corpus = {std::log(1000.0), std::log(100000.0)};
    g.log_cutoff = {std::log(10.0), std::log(20.0)};
    g.log_depth = {std::log(10.0), std::log(100.0), std::log(1000.0)};
    g.log_deepest = {std::log(2000.0), std::log(2000.0)};
    g.value_low = -65535.0;
    g.value_high = 0.0;
    g.recall_low = 0.0;
    g.recall_high = 65535.0 / 10.0;  // step 0.1 per code
    for (int i = 0; i < 4; ++i) {
        g.log_value.insert(g.log_value.end(), {65535, 65530, 65525});
        g.recall.insert(g.recall.end(), {5, 8, 9});
    }
    g.at_deep_end = {0.95f, 0.95f, 0.95f, 0.95f};
    g.at_cutoff = {0.4f, 0.4f, 0.4f, 0.4f};
    return g;
}

}  // namespace

TEST(depth_grid_brackets_interpolate_inside_and_extrapolate_outside) {
    const double axis[3] = {1.0, 2.0, 4.0};
    tu::Bracket in = tu::bracket(3.0, axis, 3);
    CHECK_EQ(in.count, 2);
    CHECK(in.node[0] == 1 && in.node[1] == 2 && near(in.weight[0], 0.5) && near(in.weight[1], 0.5));
    tu::Bracket on = tu::bracket(2.0, axis, 3);
    CHECK(on.count == 1 && on.node[0] == 1 && on.weight[0] == 1.0);
    tu::Bracket below = tu::bracket(0.0, axis, 3);  // extends the first segment
    CHECK(below.count == 2 && below.node[0] == 0 && near(below.weight[0], 2.0) && near(below.weight[1], -1.0));
    tu::Bracket above = tu::bracket(6.0, axis, 3);  // extends the last segment
    CHECK(above.count == 2 && above.node[1] == 2 && near(above.weight[0], -1.0) && near(above.weight[1], 2.0));
    const double flat[2] = {5.0, 5.0};
    CHECK_EQ(tu::bracket(7.0, flat, 2).count, 1);
}

TEST(depth_grid_interp_is_held_at_both_ends) {
    const double xs[3] = {0.0, 1.0, 3.0}, ys[3] = {10.0, 20.0, 0.0};
    CHECK_EQ(tu::interp(-5.0, xs, ys, 3), 10.0);
    CHECK_EQ(tu::interp(9.0, xs, ys, 3), 0.0);
    CHECK_EQ(tu::interp(1.0, xs, ys, 3), 20.0);
    CHECK(near(tu::interp(2.0, xs, ys, 3), 10.0));
    CHECK(near(tu::interp(0.25, xs, ys, 3), 12.5));
}

TEST(depth_grid_rounds_halves_to_even_and_refuses_what_does_not_fit) {
    const double in[] = {0.5, 1.5, 2.5, -0.5, -1.5, 2.4999, 7.0, 4503599627370497.0};
    const int64_t out[] = {0, 2, 2, 0, -2, 2, 7, 4503599627370497};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i) {
        int64_t got = -99;
        CHECK(tu::round_even(in[i], got));
        CHECK_EQ(got, out[i]);
    }
    int64_t unused = 0;
    CHECK(!tu::round_even(std::numeric_limits<double>::quiet_NaN(), unused));
    CHECK(!tu::round_even(std::numeric_limits<double>::infinity(), unused));
    CHECK(!tu::round_even(9223372036854775808.0, unused));  // 2^63
    CHECK(tu::round_even(-9223372036854774784.0, unused));   // the largest double below 2^63 in size
}

TEST(depth_grid_vector_depth_is_linear_in_the_cutoff) {
    tu::Grid g = small_grid();
    int64_t v = 0;
    CHECK(tu::vector_k_at(g, 10, v) && v == 30);
    CHECK(tu::vector_k_at(g, 15, v) && v == 40);
    CHECK(tu::vector_k_at(g, 30, v) && v == 70);  // extended beyond the last node
    CHECK(tu::vector_k_at(g, 0, v) && v == 10);   // and before the first
}

TEST(depth_grid_text_depth_and_recall) {
    tu::Grid g = small_grid();
    std::vector<double> scratch(3 * static_cast<size_t>(g.D));
    const tu::Bracket cb = tu::bracket(std::log(10000.0), g.log_corpus.data(), g.C);
    const tu::Bracket qb = tu::bracket(std::log(10.0), g.log_cutoff.data(), g.K);
    // The price's log -7.5 lies halfway between the values at depths 100 and 1000.
    CHECK(near(tu::depth_worth_paying_for(g, cb, qb, scratch.data(), std::exp(-7.5)), std::sqrt(1e5)));
    CHECK_EQ(tu::depth_worth_paying_for(g, cb, qb, scratch.data(), 2.0), 10.0);  // at or above the peak
    CHECK(std::isinf(tu::depth_worth_paying_for(g, cb, qb, scratch.data(), std::exp(-11.0))));
    CHECK(std::isnan(tu::depth_worth_paying_for(g, cb, qb, scratch.data(), std::nan(""))));

    int status = -1;
    int64_t depth = 0;
    CHECK(tu::text_k_for(g, cb, qb, 10, status, scratch.data(), std::exp(-7.5), depth));
    CHECK(status == tu::kFromGrid && depth == 316);
    CHECK(tu::text_k_for(g, cb, qb, 500, status, scratch.data(), std::exp(-7.5), depth));
    CHECK(status == tu::kAtCutoff && depth == 500);  // never below the cutoff itself
    CHECK(tu::text_k_for(g, cb, qb, 10, status, scratch.data(), std::exp(-11.0), depth));
    CHECK(status == tu::kDeepEnd && depth == 2000);
    CHECK(tu::text_k_for(g, cb, qb, 10, status, scratch.data(), std::nan(""), depth));
    CHECK(status == tu::kDeepEnd && depth == 2000);  // a NaN price takes the deep end

    double recall = -1;
    CHECK(tu::recall_at(g, cb, qb, 10000, 100, tu::kFromGrid, scratch.data(), recall));
    CHECK(near(recall, 0.8));
    CHECK(tu::recall_at(g, cb, qb, 10000, 2000, tu::kDeepEnd, scratch.data(), recall));
    CHECK(near(recall, static_cast<double>(0.95f)));  // the grid stores these as float
    // A cutoff bracket touching a node that needs a larger corpus states no recall.
    const tu::Bracket qb2 = tu::bracket(std::log(15.0), g.log_cutoff.data(), g.K);
    CHECK(!tu::recall_at(g, cb, qb2, 100, 100, tu::kFromGrid, scratch.data(), recall));
    CHECK(tu::recall_at(g, cb, qb2, 500, 100, tu::kFromGrid, scratch.data(), recall));
}
