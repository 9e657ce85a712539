// The portable path: plain C++ for every processor. Several rows and
// centers at a time still pay off here, as independent chains of additions.
#include "exact_fp.h"

// GCC 12's loop vectorizer, given vector instructions (-mavx and up), turns
// the two rows of a tile into one vector load that also reads the next
// column, past the end of x after the last one; the tile's independent sums
// are the point of this path, so it goes without loop vectorization.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-vectorize")
#endif

#define BLOCKMEANS_TARGET
#include "lloyd_impl.h"
#include "norms_impl.h"
#include "prune_impl.h"
#include "seed_impl.h"
#include "wss_impl.h"

namespace blockmeans {

bool row_norms_scalar(const double *x, int n, int p, double *norms,
                      const TermPoll *poll) {
  return norms_impl<ScalarOps>(x, n, p, norms, poll);
}

// 2 rows x 4 centers: eight independent sums, within the registers of
// every common 64-bit processor
bool lloyd_pass_scalar(const double *x, int n, int p, const double *norms,
                       double *centers, int k, double *cn, int *cl, int *nc,
                       int na_label, const TermPoll *poll) {
  return lloyd_impl<ScalarOps, 2, 4>(x, n, p, norms, centers, k, cn, cl, nc,
                                     na_label, poll);
}

bool within_ss_scalar(const double *x, int n, int p, const double *centers,
                      int k, const int *cl, double *wss, const TermPoll *poll) {
  return wss_impl<ScalarOps, 4>(x, n, p, centers, k, cl, wss, poll);
}

void prune_assign_scalar(const double *x, int n, int p, const double *centers,
                         int k, const double *drift, const double *other,
                         int *cl, double *bounds, int na_label, int b0, int b1,
                         double *scratch, PruneCounts *counts) {
  prune_assign_impl<ScalarOps, 2, 4>(x, n, p, centers, k, drift, other, cl,
                                     bounds, na_label, b0, b1, scratch, counts);
}

void prune_pass_scalar(const double *x, int n, int p, const double *centers,
                       int k, const double *drift, const double *other, int *cl,
                       double *bounds, int na_label, int b0, int b1,
                       double *sums, int *nc, double *scratch,
                       PruneCounts *counts) {
  prune_pass_impl<ScalarOps, 2, 4>(x, n, p, centers, k, drift, other, cl,
                                   bounds, na_label, b0, b1, sums, nc, scratch,
                                   counts);
}

std::size_t prune_scratch(int p) {
  return static_cast<std::size_t>(block_rows) *
         (static_cast<std::size_t>(p) + 3);
}

bool center_drift(const double *old, const double *cur, int k, int p,
                  double *drift, double *other) {
  const Margins mg = margins(p);
  // the two largest drifts, the largest at center top
  double first = 0.0, second = 0.0;
  int top = -1;
  for (int l = 0; l < k; l++) {
    double s = 0.0;
    for (int c = 0; c < p; c++) {
      const index_t e = l + static_cast<index_t>(c) * k;
      const double d = cur[e] - old[e];
      s += d * d;
    }
    const double m = dist_above(s, mg);
    if (!(m <= std::numeric_limits<double>::max()))
      return false;
    drift[l] = m;
    if (top < 0 || m > first) {
      second = first;
      first = m;
      top = l;
    } else if (m > second) {
      second = m;
    }
  }
  for (int l = 0; l < k; l++)
    other[l] = l == top ? second : first;
  return true;
}

static void norms_rows_scalar(const double *x, int n, int p, double *norms,
                              int b0, int b1) {
  norms_rows<ScalarOps>(x, n, p, norms, b0, b1);
}

static void center_norms_scalar(const double *centers, int k, int p,
                              double *cn) {
  center_norms_impl<ScalarOps>(centers, k, p, cn);
}

static void lloyd_rows_scalar(const double *x, int n, int p,
                              const double *norms, const double *centers,
                              int k, const double *cn, int *cl, int na_label,
                              double *sums, int *nc, int b0, int b1,
                              double *buf) {
  lloyd_rows_impl<ScalarOps, 2, 4>(x, n, p, norms, centers, k, cn, cl,
                                    na_label, sums, nc, b0, b1, buf);
}

static void wss_dist_scalar(const double *x, int n, int p,
                            const double *centers, int k, const int *cl,
                            double *dist, int b0, int b1) {
  wss_dist_impl<ScalarOps, 4>(x, n, p, centers, k, cl, dist, b0, b1);
}

const RowKernels &row_kernels_scalar() {
  static const RowKernels table = {norms_rows_scalar, center_norms_scalar,
                                   lloyd_rows_scalar,
                                   wss_dist_scalar};
  return table;
}

void seed_update_scalar(const double *x, int n, int p, const double *cand,
                        int m, int first, const double *tmin, double *d2,
                        int *lab, int b0, int b1, double *scratch) {
  seed_update_impl<ScalarOps, 2, 4>(x, n, p, cand, m, first, tmin, d2, lab, b0,
                                    b1, scratch);
}

} // namespace blockmeans
