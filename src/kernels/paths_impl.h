// One instruction set's table of kernels (kernels.h), from the templates,
// with the tile shapes of that set. Included by the instruction-set
// sources, which define BLOCKMEANS_TARGET first.
//
// O: the lane-wise operations (vec.h). The pass and its row-range form use
// LV vectors of rows by LNC centers per tile, within-SS WV vectors of
// rows, the bounded pass's scan and the starts' updates PV by PNC.
#ifndef BLOCKMEANS_PATHS_IMPL_H
#define BLOCKMEANS_PATHS_IMPL_H

#include "lloyd_impl.h"
#include "norms_impl.h"
#include "prune_impl.h"
#include "seed_impl.h"
#include "wss_impl.h"

namespace blockmeans {
namespace {

// Binds the kernel templates to one instruction set and one choice of tile shapes, and hands them
// out as a table of plain function pointers. A caller of the table reaches a static wrapper, which
// adds the template arguments and forwards its own arguments unchanged, so algorithmic rules
// belong in the templates. For NeonOps, LV = 4 registers of two rows make the pass work on tiles
// of 8 rows by LNC = 4 centers.
template <class O, int LV, int LNC, int WV, int PV, int PNC> struct PathsOf {
  // Adds to what norms already holds, so a caller wanting plain norms must zero it first. After a
  // false return the finished blocks hold roots, and starting over needs norms refilled. With n =
  // 1200 the poll can stop it after row 512 or 1024, but not after the last block.
  BLOCKMEANS_TARGET static bool row_norms(const double *x, int n, int p,
                                          double *norms, const Poll *poll) {
    return norms_impl<O>(x, n, p, norms, poll);
  }
  BLOCKMEANS_TARGET static bool lloyd_pass(const double *x, int n, int p,
                                           const double *norms, double *centers,
                                           int k, double *cn, int *cl, int *nc,
                                           int na_label, const Poll *poll) {
    return lloyd_impl<O, LV, LNC>(x, n, p, norms, centers, k, cn, cl, nc,
                                  na_label, poll);
  }
  BLOCKMEANS_TARGET static bool within_ss(const double *x, int n, int p,
                                          const double *centers, int k,
                                          const int *cl, double *wss,
                                          const Poll *poll) {
    return wss_impl<O, WV>(x, n, p, centers, k, cl, wss, poll);
  }
  // A null drift sends every row to the full scan, without reading other or the old bounds. Counts
  // must carry over between the ranges of a pass because they steer the work: with k = 10, once
  // enough rows were tried, a success rate under one in five limits tightening to 8 rows per
  // block. Labels don't depend on this.
  BLOCKMEANS_TARGET static void
  prune_assign(const double *x, int n, int p, const double *centers, int k,
               const double *drift, const double *other, int *cl,
               double *bounds, int na_label, int b0, int b1, double *scratch,
               PruneCounts *counts) {
    prune_assign_impl<O, PV, PNC>(x, n, p, centers, k, drift, other, cl, bounds,
                                  na_label, b0, b1, scratch, counts);
  }
  // Ranges must be consecutive and ascending for the sums to add rows in row order, since
  // floating-point addition depends on the order.
  BLOCKMEANS_TARGET static void
  prune_pass(const double *x, int n, int p, const double *centers, int k,
             const double *drift, const double *other, int *cl, double *bounds,
             int na_label, int b0, int b1, double *sums, int *nc,
             double *scratch, PruneCounts *counts) {
    prune_pass_impl<O, PV, PNC>(x, n, p, centers, k, drift, other, cl, bounds,
                                na_label, b0, b1, sums, nc, scratch, counts);
  }
  BLOCKMEANS_TARGET static void seed_update(const double *x, int n, int p,
                                            const double *cand, int m,
                                            int first, const double *tmin,
                                            double *d2, int *lab, int b0,
                                            int b1, double *scratch) {
    seed_update_impl<O, PV, PNC>(x, n, p, cand, m, first, tmin, d2, lab, b0, b1,
                                 scratch);
  }
  BLOCKMEANS_TARGET static void norms_rows(const double *x, int n, int p,
                                           double *norms, int b0, int b1) {
    // The qualification is needed: inside the struct the plain name finds this member, which hides
    // the namespace's template.
    blockmeans::norms_rows<O>(x, n, p, norms, b0, b1);
  }
  BLOCKMEANS_TARGET static void center_norms(const double *centers, int k,
                                             int p, double *cn) {
    center_norms_impl<O>(centers, k, p, cn);
  }
  BLOCKMEANS_TARGET static void
  lloyd_rows(const double *x, int n, int p, const double *norms,
             const double *centers, int k, const double *cn, int *cl,
             int na_label, double *sums, int *nc, int b0, int b1, double *buf) {
    lloyd_rows_impl<O, LV, LNC>(x, n, p, norms, centers, k, cn, cl, na_label,
                                sums, nc, b0, b1, buf);
  }
  BLOCKMEANS_TARGET static void wss_dist(const double *x, int n, int p,
                                         const double *centers, int k,
                                         const int *cl, double *dist, int b0,
                                         int b1) {
    wss_dist_impl<O, WV>(x, n, p, centers, k, cl, dist, b0, b1);
  }

  static KernelPaths table(const char *name) {
    // Initialized by position, so the order must follow the fields of KernelPaths; the inner
    // braces fill its nested group of row-range and center kernels.
    KernelPaths t = {
        name,         row_norms,
        lloyd_pass,   within_ss,
        prune_assign, prune_pass,
        seed_update,  {norms_rows, center_norms, lloyd_rows, wss_dist}};
    return t;
  }
};

} // namespace
} // namespace blockmeans

#endif
