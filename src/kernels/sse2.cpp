// The x86-64 baseline path: two rows per register.
#include "exact_fp.h"

#include "kernels.h"

#ifdef BLOCKMEANS_HAVE_SSE2

#define BLOCKMEANS_TARGET
#include "lloyd_impl.h"
#include "norms_impl.h"
#include "prune_impl.h"
#include "seed_impl.h"
#include "wss_impl.h"

namespace blockmeans {

bool row_norms_sse2(const double *x, int n, int p, double *norms,
                    const TermPoll *poll) {
  return norms_impl<Sse2Ops>(x, n, p, norms, poll);
}

// 2 registers (4 rows) x 4 centers: 8 accumulators, 2 row loads and a
// broadcast within the 16 registers
bool lloyd_pass_sse2(const double *x, int n, int p, const double *norms,
                     double *centers, int k, double *cn, int *cl, int *nc,
                     int na_label, const TermPoll *poll) {
  return lloyd_impl<Sse2Ops, 2, 4>(x, n, p, norms, centers, k, cn, cl, nc,
                                   na_label, poll);
}

bool within_ss_sse2(const double *x, int n, int p, const double *centers,
                    int k, const int *cl, double *wss, const TermPoll *poll) {
  return wss_impl<Sse2Ops, 2>(x, n, p, centers, k, cl, wss, poll);
}

void prune_assign_sse2(const double *x, int n, int p, const double *centers,
                       int k, const double *drift, const double *other, int *cl,
                       double *bounds, int na_label, int b0, int b1,
                       double *scratch, PruneCounts *counts) {
  prune_assign_impl<Sse2Ops, 2, 4>(x, n, p, centers, k, drift, other, cl,
                                   bounds, na_label, b0, b1, scratch, counts);
}

void prune_pass_sse2(const double *x, int n, int p, const double *centers,
                     int k, const double *drift, const double *other, int *cl,
                     double *bounds, int na_label, int b0, int b1, double *sums,
                     int *nc, double *scratch, PruneCounts *counts) {
  prune_pass_impl<Sse2Ops, 2, 4>(x, n, p, centers, k, drift, other, cl, bounds,
                                 na_label, b0, b1, sums, nc, scratch, counts);
}

static void norms_rows_sse2(const double *x, int n, int p, double *norms,
                              int b0, int b1) {
  norms_rows<Sse2Ops>(x, n, p, norms, b0, b1);
}

static void center_norms_sse2(const double *centers, int k, int p,
                              double *cn) {
  center_norms_impl<Sse2Ops>(centers, k, p, cn);
}

static void lloyd_rows_sse2(const double *x, int n, int p,
                              const double *norms, const double *centers,
                              int k, const double *cn, int *cl, int na_label,
                              double *sums, int *nc, int b0, int b1,
                              double *buf) {
  lloyd_rows_impl<Sse2Ops, 2, 4>(x, n, p, norms, centers, k, cn, cl,
                                    na_label, sums, nc, b0, b1, buf);
}

static void wss_dist_sse2(const double *x, int n, int p,
                            const double *centers, int k, const int *cl,
                            double *dist, int b0, int b1) {
  wss_dist_impl<Sse2Ops, 2>(x, n, p, centers, k, cl, dist, b0, b1);
}

const RowKernels &row_kernels_sse2() {
  static const RowKernels table = {norms_rows_sse2, center_norms_sse2,
                                   lloyd_rows_sse2,
                                   wss_dist_sse2};
  return table;
}

void seed_update_sse2(const double *x, int n, int p, const double *cand, int m,
                      int first, const double *tmin, double *d2, int *lab,
                      int b0, int b1, double *scratch) {
  seed_update_impl<Sse2Ops, 2, 4>(x, n, p, cand, m, first, tmin, d2, lab, b0,
                                  b1, scratch);
}

} // namespace blockmeans

#endif
