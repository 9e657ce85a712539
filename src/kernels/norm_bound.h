// The norm bound of the Lloyd pass: a test on the norms of a row and a
// center that proves, before the distance is summed, that the distance
// computed in column order cannot be below the row's best distance h. A
// skipped center could not have won, so the labels are those of the plain
// argmin over all centers whatever the bound skips.
//
// With true norms X = |x|, C = |c| and D = |x - c| >= |X - C|, the test
// t = (X - C)^2 > h would do, but the norms and the distance are rounded.
// With u = 2^-53 and p columns (errors are bounded for all p < 2^31):
//  - A norm summed in column order from 0 and rooted, n = fl(sqrt(sum)), is
//    within (p/2 + 1)u N + sqrt(p 2^-1075) of the true N (p roundings of
//    the sum, one of the root, and underflowing squares). The bound assumes
//    twice that, e = (p + 2)u and a = (p + 1) 2^-537, so norms summed in
//    another order or in extended precision are covered too.
//  - The computed distance d satisfies d >= (1 - (p + 2)u) D^2 - p 2^-1075
//    (one rounding per difference, square and addition; underflowing
//    squares lose at most 2^-1075 each; overflow only rounds up).
//  - With y = fl(s n) for the row and z = fl(s n_c) for the center
//    (s = 1 - 2^-10, whose rounding joins e), |X - C| s >= |y - z|(1 - e')
//    - r, where r = 2e' y + 2a' covers both norms' errors (the center's
//    error is bounded through z <= y + |y - z|) and e' = e + 2u.
//  - (A - r)^2 >= (1 - l) A^2 - (1/l - 1) r^2 for any A, r and l in (0, 1),
//    and the right side is <= 0 whenever A <= r. With l = 2^-10 the factor
//    s^2 < (1 - l)(1 - e')^2 (1 - (p + 2)u) / (1 + u)^4 absorbs (1 - l),
//    the distance's and the test's own roundings, and R >= 1026 r^2 +
//    (p + 1) 2^-1075 absorbs the rest.
// Hence the test: skip when fl((y - z)^2) - R > h, with R = 4096 r^2 and
// r = fl(rho y + alpha) (rho = (p + 8) 2^-51 >= 2e', alpha = (p + 1) 2^-500
// >= 3a, which also keeps r^2 a normal number). Then (1 - (p + 2)u) D^2 -
// p 2^-1075 >= h, so d >= h and the center cannot win.
//
// What the test gives up: centers within about 0.2% of the plain bound, and
// all centers of rows whose norm is below ~1e-150 (alpha dominates r) or
// where R is not small against h (norms of 1e12 at p = 64 give R ~ 1).
//
// Special values never skip: a NaN norm or a NaN R makes the difference
// NaN, and an ordered > is false on NaN; an infinite row norm gives
// Inf - Inf; an infinite center norm (its squares overflowed, its true norm
// is finite) is replaced by NaN; r above 2^480 gives R = Inf, so a
// difference that overflows to Inf (its true square may lie just above the
// largest double, too close to it for the margin) never meets a finite R.
// A starting h of +Inf is never exceeded, so the first center is never
// skipped.
//
// Norms that are not the rows' true norms void the proof; the pass then
// skips by the same test with whatever norms it is given.
#ifndef BLOCKMEANS_NORM_BOUND_H
#define BLOCKMEANS_NORM_BOUND_H

#include <cmath>
#include <limits>

namespace blockmeans {
namespace norm_bound {

// 2^e, exactly.
constexpr double pow2(int e) {
  double v = 1.0;
  for (; e > 0; e--)
    v *= 2.0;
  for (; e < 0; e++)
    v *= 0.5;
  return v;
}

constexpr double scale = 1.0 - pow2(-10);
constexpr double slack_factor = 4096.0;
constexpr double r_cap = pow2(480);

inline double rho(int p) { return (p + 8.0) * pow2(-51); }
inline double alpha(int p) { return (p + 1.0) * pow2(-500); }

// z for a center norm.
inline double center_value(double cn) {
  return std::isinf(cn) ? std::numeric_limits<double>::quiet_NaN() : scale * cn;
}

// The scalar statement of the test, lane by lane as the kernels take it:
// y = scale * norm, R = row_slack(y, ...), skip when gap(y, z, R) > h.
inline double row_slack(double y, double rho, double alpha) {
  double r = y * rho + alpha;
  return r > r_cap ? std::numeric_limits<double>::infinity()
                   : r * r * slack_factor;
}
inline double gap(double y, double z, double slack) {
  double d = y - z;
  return d * d - slack;
}

} // namespace norm_bound
} // namespace blockmeans

#endif
