// The distance work of the starts (k-means++ and k-means||), for one
// instruction set O (see vec.h): every row's squared distance to the
// nearest candidate so far and that candidate, brought up to date with new
// candidates. Included by the instruction-set sources, which define
// BLOCKMEANS_TARGET first.
//
// New candidates can change row i only if one is nearer than the row's own
// candidate a, and none can be when each lies at least twice the row's
// distance from a (triangle inequality). With the margins of prune_impl.h
// the thresholds of seed_thresholds() make that test exact: a row it skips
// would keep its distance and candidate were all distances computed, so
// the results are those of computing every distance.
#ifndef BLOCKMEANS_SEED_IMPL_H
#define BLOCKMEANS_SEED_IMPL_H

#include "prune_impl.h"

namespace blockmeans {
namespace {

// Rows b0 .. b1 - 1 against candidates first .. m - 1 of cand (m x p):
// where d2[i] < tmin[lab[i]] the row is settled; the others get every new
// distance in column order, the smallest (ties: the earlier candidate)
// replacing d2[i] and lab[i] when strictly smaller. With first == 0 d2 and
// lab are not read, only written, as if they held Inf and -1: the caller
// may hand them uninitialised, and this first update is what fills them.
template <class O, int V, int NC>
BLOCKMEANS_TARGET void
seed_update_impl(const double *x, int n, int p, const double *cand, int m,
                 int first, const double *tmin, double *d2, int *lab, int b0,
                 int b1, double *scratch) {
  const Margins mg = margins(p);
  const int B = block_rows;
  int rows[block_rows];
  double *oh = scratch, *olab = oh + B, *buf = olab + B;
  for (index_t t0 = b0; t0 < b1; t0 += B) {
    const index_t t1 = b1 - t0 > B ? t0 + B : b1;
    int q = 0;
    if (first == 0)
      q = static_cast<int>(t1 - t0);
    else
      for (index_t i = t0; i < t1; i++) {
        const int a = lab[i];
        if (a < 0 || !(d2[i] < tmin[a]))
          rows[q++] = static_cast<int>(i);
      }
    if (q == 0)
      continue;
    // From a quarter of the rows on, copying them costs more than scanning
    // every row where it is (the skipped rows keep their values either way)
    const double *src;
    index_t stride;
    const bool all = 4 * q > t1 - t0;
    if (all)
      q = t1 - t0;
    if (all) {
      src = x + t0;
      stride = n;
    } else {
      for (int c = 0; c < p; c++) {
        const double *xc = x + static_cast<index_t>(c) * n;
        double *bc = buf + static_cast<index_t>(c) * B;
        for (int r = 0; r < q; r++)
          bc[r] = xc[rows[r]];
      }
      src = buf;
      stride = B;
    }
    scan_run<O, V, NC, false>(src, stride, p, cand + first, m - first, m, 0, mg,
                              q, oh, nullptr, olab);
    if (first == 0) {
      // no candidate before: a distance below Inf is taken, as against Inf
      for (int r = 0; r < q; r++) {
        const bool near = oh[r] < HUGE_VAL;
        d2[t0 + r] = near ? oh[r] : HUGE_VAL;
        lab[t0 + r] = near ? static_cast<int>(olab[r]) - 1 : -1;
      }
      continue;
    }
    for (int r = 0; r < q; r++) {
      const index_t i = all ? t0 + r : rows[r];
      if (oh[r] < d2[i]) {
        d2[i] = oh[r];
        lab[i] = first + static_cast<int>(olab[r]) - 1;
      }
    }
  }
}

} // namespace
} // namespace blockmeans

#endif
