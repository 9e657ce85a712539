// Within-cluster sums of squares, for one instruction set O (see vec.h).
// Included by the instruction-set sources, which define BLOCKMEANS_TARGET
// first.
//
// x is n x p, centers k x p, cl the n labels; wss (k zeros on entry)
// receives, row by row in order, each row's whole squared distance to its
// center (0 + (x[i,0] - c[g,0])^2 + ... in column order) in one addition.
// Rows whose label is outside 1..k are skipped. Asks poll between chunks of
// rows; returns false when it says stop.
#ifndef BLOCKMEANS_WSS_IMPL_H
#define BLOCKMEANS_WSS_IMPL_H

#include "vec.h"

namespace blockmeans {
namespace {

// Rows j .. j + V * W - 1: the distances lane by lane, each lane reading its
// own center, then the additions to wss in row order (with Dist, the
// distances into wss[j + i - d0] instead, for the rows that have a label).
template <class O, int V, bool Dist = false>
BLOCKMEANS_TARGET inline void
wss_rows(const double *x, index_t n, int p, const double *centers, int k,
         const int *cl, double *wss, index_t j, index_t d0 = 0) {
  typedef typename O::vec vec;
  const int R = V * O::W;
  int g[R];
  bool any = false;
  BLOCKMEANS_UNROLL
  for (int i = 0; i < R; i++) {
    int lab = cl[j + i];
    bool ok = lab >= 1 && lab <= k;
    // a row without a cluster reads center 0 and is dropped below
    g[i] = ok ? lab - 1 : 0;
    any = any || ok;
  }
  if (!any)
    return;
  vec acc[V];
  BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++)
    acc[v] = O::set1(0.0);
  const double *xc = x + j, *cc = centers;
  for (int col = 0; col < p; col++, xc += n, cc += k)
    BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++) {
    vec d = O::sub(O::load(xc + v * O::W), O::gather(cc, g + v * O::W));
    acc[v] = O::add(acc[v], O::mul(d, d));
  }
  double s[R];
  BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++)
    O::store(s + v * O::W, acc[v]);
  BLOCKMEANS_UNROLL
  for (int i = 0; i < R; i++) {
    int lab = cl[j + i];
    if (lab >= 1 && lab <= k) {
      if (Dist)
        wss[j + i - d0] = s[i];
      else
        wss[lab - 1] += s[i];
    }
  }
}

template <class O, int V>
BLOCKMEANS_TARGET bool wss_impl(const double *x, int n, int p,
                                const double *centers, int k, const int *cl,
                                double *wss, const Poll *poll) {
  // chunks of whole tiles, so that only the last one has a ragged tail
  const index_t B = 512;
  Poller poller(poll, p > 0 ? p : 1);
  for (index_t b0 = 0; b0 < n; b0 += B) {
    const index_t b1 = n - b0 > B ? b0 + B : n;
    index_t j = b0;
    for (; j + V * O::W <= b1; j += V * O::W)
      wss_rows<O, V>(x, n, p, centers, k, cl, wss, j);
    for (; j + O::W <= b1; j += O::W)
      wss_rows<O, 1>(x, n, p, centers, k, cl, wss, j);
    for (; j < b1; j++)
      wss_rows<ScalarOps, 1>(x, n, p, centers, k, cl, wss, j);
    if (b1 < n && poller.stop_after(b1 - b0))
      return false;
  }
  return true;
}

// Rows b0 .. b1 - 1: the distance of each row that has a label in 1..k to
// its center, into dist[i - b0]; the other rows' elements are left alone.
template <class O, int V>
BLOCKMEANS_TARGET void
wss_dist_impl(const double *x, int n, int p, const double *centers, int k,
              const int *cl, double *dist, int b0, int b1) {
  index_t j = b0;
  for (; j + V * O::W <= b1; j += V * O::W)
    wss_rows<O, V, true>(x, n, p, centers, k, cl, dist, j, b0);
  for (; j + O::W <= b1; j += O::W)
    wss_rows<O, 1, true>(x, n, p, centers, k, cl, dist, j, b0);
  for (; j < b1; j++)
    wss_rows<ScalarOps, 1, true>(x, n, p, centers, k, cl, dist, j, b0);
}

} // namespace
} // namespace blockmeans

#endif
