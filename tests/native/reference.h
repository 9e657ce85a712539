// The kernels' loops written out literally, one row, one center and one
// column at a time: the results every path must reproduce bit for bit.
// The pass is the plain argmin over all centers; with norms that are not
// the rows' true norms, the kernels' results are those of the same loops
// with the norm bound's skips (lloyd_pass_bounded).
#ifndef BLOCKMEANS_TEST_REFERENCE_H
#define BLOCKMEANS_TEST_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "../../src/kernels/norm_bound.h"

namespace ref {

typedef std::int64_t index_t;

inline void row_norms(const double *x, int n, int p, double *norms) {
  if (n <= 0)
    return;
  for (int i = 0; i < n; i++)
    for (int c = 0; c < p; c++) {
      double v = x[i + static_cast<index_t>(c) * n];
      norms[i] += v * v;
    }
  for (int i = 0; i < n; i++)
    norms[i] = std::sqrt(norms[i]);
}

// With bounded, skips the centers that the norm bound of the kernels
// (norm_bound.h) skips, and counts them in skipped when it is given.
inline void lloyd_loops(const double *x, int n, int p, const double *norms,
                        double *centers, int k, double *cn, int *cl, int *nc,
                        int na_label, bool bounded, long long *skipped) {
  namespace nb = blockmeans::norm_bound;
  const double inf = std::numeric_limits<double>::infinity();
  row_norms(centers, k, p, cn);
  for (int l = 0; l < k; l++)
    cn[l] = nb::center_value(cn[l]);
  for (int j = 0; j < n; j++) {
    double h = inf;
    int label = na_label;
    double y = nb::scale * norms[j];
    double slack = nb::row_slack(y, nb::rho(p), nb::alpha(p));
    for (int l = 0; l < k; l++) {
      if (bounded && nb::gap(y, cn[l], slack) > h) {
        if (skipped)
          ++*skipped;
        continue;
      }
      double d = 0.0;
      for (int c = 0; c < p; c++) {
        double diff = x[j + static_cast<index_t>(c) * n] -
                      centers[l + static_cast<index_t>(c) * k];
        d += diff * diff;
      }
      if (h > d) {
        h = d;
        label = l + 1;
      }
    }
    cl[j] = label;
  }
  const index_t m = static_cast<index_t>(k) * p;
  for (index_t e = 0; e < m; e++)
    centers[e] = 0.0;
  for (int l = 0; l < k; l++)
    nc[l] = 0;
  for (int i = 0; i < n; i++) {
    int g = cl[i];
    if (g < 1 || g > k)
      continue;
    g -= 1;
    nc[g] += 1;
    for (int c = 0; c < p; c++)
      centers[g + static_cast<index_t>(c) * k] +=
          x[i + static_cast<index_t>(c) * n];
  }
  for (int c = 0; c < p; c++)
    for (int l = 0; l < k; l++)
      centers[l + static_cast<index_t>(c) * k] /= static_cast<double>(nc[l]);
}

// The plain argmin: norms are not read.
inline void lloyd_pass(const double *x, int n, int p, const double *norms,
                       double *centers, int k, double *cn, int *cl, int *nc,
                       int na_label) {
  lloyd_loops(x, n, p, norms, centers, k, cn, cl, nc, na_label, false, 0);
}

inline void lloyd_pass_bounded(const double *x, int n, int p,
                               const double *norms, double *centers, int k,
                               double *cn, int *cl, int *nc, int na_label) {
  lloyd_loops(x, n, p, norms, centers, k, cn, cl, nc, na_label, true, 0);
}

inline void within_ss(const double *x, int n, int p, const double *centers,
                      int k, const int *cl, double *wss) {
  for (int i = 0; i < n; i++) {
    int g = cl[i];
    if (g < 1 || g > k)
      continue;
    g -= 1;
    double s = 0.0;
    for (int c = 0; c < p; c++) {
      double diff = x[i + static_cast<index_t>(c) * n] -
                    centers[g + static_cast<index_t>(c) * k];
      s += diff * diff;
    }
    wss[g] += s;
  }
}

// stats' order: every squared difference added to wss[g] on its own
inline void within_ss_by_term(const double *x, int n, int p,
                              const double *centers, int k, const int *cl,
                              double *wss) {
  for (int i = 0; i < n; i++) {
    int g = cl[i];
    if (g < 1 || g > k)
      continue;
    g -= 1;
    for (int c = 0; c < p; c++) {
      double diff = x[i + static_cast<index_t>(c) * n] -
                    centers[g + static_cast<index_t>(c) * k];
      wss[g] += diff * diff;
    }
  }
}

// R's sum() of the squared differences from each column's center, in the
// accumulator Acc
template <class Acc>
double sum_squares_about(const double *x, int n, int p, const double *center) {
  Acc s = 0.0;
  for (int c = 0; c < p; c++)
    for (int i = 0; i < n; i++) {
      double diff = x[i + static_cast<index_t>(c) * n] - center[c];
      double sq = diff * diff;
      s += sq;
    }
  if (s > std::numeric_limits<double>::max())
    return std::numeric_limits<double>::infinity();
  return static_cast<double>(s);
}

// The starts' distances: rows b0 .. b1 - 1 against candidates first ..
// m - 1 (m x p), each distance in column order, a candidate taken when
// strictly nearer than the row's nearest so far (d2, lab).
inline void seed_update(const double *x, int n, int p, const double *cand,
                        int m, int first, double *d2, int *lab, int b0,
                        int b1) {
  for (int i = b0; i < b1; i++)
    for (int j = first; j < m; j++) {
      double s = 0.0;
      for (int c = 0; c < p; c++) {
        double diff = x[i + static_cast<index_t>(c) * n] -
                      cand[j + static_cast<index_t>(c) * m];
        s += diff * diff;
      }
      if (s < d2[i]) {
        d2[i] = s;
        lab[i] = j;
      }
    }
}

} // namespace ref

#endif
