// The weighted sums of weighted.h (the weighted pass is blocks_pass() with
// weights, threads.cpp; the weighted within-SS is in within.cpp).
#include "exact_fp.h"

#include "weighted.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels.h"

namespace blockmeans {

void combine_weighted_means(const double *means, const int *sizes,
                            const double *weights, int nblocks, int k, int p,
                            const double *previous, double *centers,
                            int *total_size, double *total_weight) {
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  for (int l = 0; l < k; l++) {
    int size = 0, holders = 0, holder = 0;
    double weight = 0.0;
    for (int b = 0; b < nblocks; b++) {
      const std::int64_t e = static_cast<std::int64_t>(b) * k + l;
      size += sizes[e];
      weight += weights[e];
      if (weights[e] > 0) {
        holders++;
        holder = b;
      }
    }
    total_size[l] = size;
    total_weight[l] = weight;
    for (int c = 0; c < p; c++) {
      const std::int64_t e = l + static_cast<std::int64_t>(c) * k;
      if (holders == 0) {
        centers[e] = previous[e];
      } else if (holders == 1) {
        // the block's mean as it is, as for counted means
        centers[e] = means[holder * m + e];
      } else {
        double a = 0.0;
        for (int b = 0; b < nblocks; b++) {
          const double wb = weights[static_cast<std::int64_t>(b) * k + l];
          if (wb > 0)
            a += means[b * m + e] * wb;
        }
        centers[e] = a / weight;
      }
    }
  }
}

namespace {

template <class Acc>
double squares_about_w(const double *x, const double *w, int n, int p,
                       const double *center) {
  Acc s = 0.0;
  for (int c = 0; c < p; c++) {
    const double *col = x + c * static_cast<index_t>(n);
    for (index_t i = 0; i < n; i++) {
      double d = col[i] - center[c];
      double term = w[i] * (d * d);
      s += term;
    }
  }
  if (s > DBL_MAX)
    return HUGE_VAL;
  return static_cast<double>(s);
}

template <class Acc>
double colsums_w(const double *x, const double *w, int n, int p, double *sums,
                 bool mean) {
  Acc t = 0.0;
  for (index_t i = 0; i < n; i++)
    t += w[i];
  for (int c = 0; c < p; c++) {
    const double *col = x + c * static_cast<index_t>(n);
    Acc s = 0.0;
    for (index_t i = 0; i < n; i++) {
      double term = col[i] * w[i];
      s += term;
    }
    // as colMeans(): divided in the accumulator
    if (mean)
      s /= t;
    sums[c] = static_cast<double>(s);
  }
  return static_cast<double>(t);
}

} // namespace

double weighted_squares_about(const double *x, const double *w, int n, int p,
                              const double *center, bool wide) {
  return wide ? squares_about_w<long double>(x, w, n, p, center)
              : squares_about_w<double>(x, w, n, p, center);
}

double weighted_colsums(const double *x, const double *w, int n, int p,
                        double *sums, bool mean, bool wide) {
  return wide ? colsums_w<long double>(x, w, n, p, sums, mean)
              : colsums_w<double>(x, w, n, p, sums, mean);
}

} // namespace blockmeans
