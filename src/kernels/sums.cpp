// Sums taken in the order stats::kmeans() and R's sum() take them, so that a
// fit on one block reports stats' within-cluster and total sums of squares
// bit for bit. One portable path: these run once per start, not per pass.
#include "exact_fp.h"

#include <cfloat>
#include <cmath>

#include "kernels.h"

namespace blockmeans {

void within_ss_by_term(const double *x, int n, int p, const double *centers,
                       int k, const int *cl, double *wss) {
  for (index_t i = 0; i < n; i++) {
    int lab = cl[i];
    if (lab < 1 || lab > k)
      continue;
    const index_t g = lab - 1;
    for (int c = 0; c < p; c++) {
      double d = x[i + c * (index_t)n] - centers[g + c * (index_t)k];
      wss[g] += d * d;
    }
  }
}

template <class Acc>
static double squares_about(const double *x, int n, int p,
                            const double *center) {
  Acc s = 0.0;
  for (int c = 0; c < p; c++) {
    const double *col = x + c * (index_t)n;
    for (index_t i = 0; i < n; i++) {
      double d = col[i] - center[c];
      double sq = d * d;
      s += sq;
    }
  }
  // as R's sum(): a total beyond the double range is infinite
  if (s > DBL_MAX)
    return HUGE_VAL;
  return (double)s;
}

template <class Acc>
static void sums_of_columns(const double *x, index_t n, int p, bool mean,
                            double *out) {
  int c = 0;
  for (; c + 4 <= p; c += 4) {
    const double *x0 = x + c * n, *x1 = x0 + n, *x2 = x1 + n, *x3 = x2 + n;
    Acc s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (index_t i = 0; i < n; i++) {
      s0 += x0[i];
      s1 += x1[i];
      s2 += x2[i];
      s3 += x3[i];
    }
    if (mean) {
      s0 /= static_cast<Acc>(n);
      s1 /= static_cast<Acc>(n);
      s2 /= static_cast<Acc>(n);
      s3 /= static_cast<Acc>(n);
    }
    out[c] = static_cast<double>(s0);
    out[c + 1] = static_cast<double>(s1);
    out[c + 2] = static_cast<double>(s2);
    out[c + 3] = static_cast<double>(s3);
  }
  for (; c < p; c++) {
    const double *xc = x + c * n;
    Acc s = 0.0;
    for (index_t i = 0; i < n; i++)
      s += xc[i];
    if (mean)
      s /= static_cast<Acc>(n);
    out[c] = static_cast<double>(s);
  }
}

void column_sums(const double *x, index_t n, int p, bool wide, bool mean,
                 double *out) {
  if (wide)
    sums_of_columns<long double>(x, n, p, mean, out);
  else
    sums_of_columns<double>(x, n, p, mean, out);
}

double sum_squares_about(const double *x, int n, int p, const double *center,
                         bool wide) {
  return wide ? squares_about<long double>(x, n, p, center)
              : squares_about<double>(x, n, p, center);
}

} // namespace blockmeans
