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

double sum_squares_about(const double *x, int n, int p, const double *center,
                         bool wide) {
  return wide ? squares_about<long double>(x, n, p, center)
              : squares_about<double>(x, n, p, center);
}

} // namespace blockmeans
