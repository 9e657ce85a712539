// The kernels' loops written out literally, one row, one center and one
// column at a time: the results every path must reproduce bit for bit.
#ifndef BLOCKMEANS_TEST_REFERENCE_H
#define BLOCKMEANS_TEST_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <limits>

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

// Also counts the distances the norm bound skipped, when skipped is given.
inline void lloyd_pass(const double *x, int n, int p, const double *norms,
                       double *centers, int k, double *cn, int *cl, int *nc,
                       int na_label, long long *skipped = 0) {
  const double inf = std::numeric_limits<double>::infinity();
  row_norms(centers, k, p, cn);
  for (int j = 0; j < n; j++) {
    double h = inf;
    int label = na_label;
    for (int l = 0; l < k; l++) {
      double t = norms[j] - cn[l];
      t = t * t;
      if (t > h) {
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
double sum_squares_about(const double *x, int n, int p,
                         const double *center) {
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

} // namespace ref

#endif
