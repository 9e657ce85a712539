// The per-row numbers behind elbow()'s criteria for k: each row's distance
// to its own center (for the Davies-Bouldin index) and its simplified
// silhouette. Plain C++ with no R header, after exact_fp.h, so no multiply
// and add are ever fused.
//
// Layout as in kernels.h: element (i, c) of an r-row matrix at i + c * r.
// A row's squared distance to a center is summed over the columns in
// order, (x[i,c] - centers[g,c])^2 added one by one from 0; the distance is
// its square root.
#ifndef BLOCKMEANS_CRITERIA_H
#define BLOCKMEANS_CRITERIA_H

#include "exact_fp.h"

#include <cmath>
#include <cstdint>

namespace blockmeans {

// Rows whose distances to all centers are taken together: the inner loop
// runs over the rows of a tile, so the compiler may use vector lanes
// without changing any row's order of additions.
const int criteria_tile = 256;

// The simplified silhouette of a row at distance a from its own center and
// b from the nearest other one: (b - a) / max(a, b), and 0 when a == b
// (also when both are 0: a row on its center, with another center there
// too). An infinite distance (squares beyond the double range) against a
// finite one counts as the farthest possible: 1 or -1.
inline double silhouette_value(double a, double b) {
  if (a == b)
    return 0.0;
  if (b > a)
    return std::isinf(b) ? 1.0 : (b - a) / b;
  return std::isinf(a) ? -1.0 : (b - a) / a;
}

// Rows b0 .. b1 - 1 of x (n x p) against centers (k x p, k >= 1) with labels
// cl (1..k; a row with another label gets 0 in both outputs): own[i - b0]
// receives the row's distance to the center of its label, sil[i - b0] its
// simplified silhouette (0 when k == 1: there is no other center). scratch
// holds criteria_tile * k doubles. Disjoint ranges may run at the same time
// on separate scratch spaces and outputs.
inline void criteria_rows(const double *x, int n, int p, const double *centers,
                          int k, const int *cl, int b0, int b1, double *own,
                          double *sil, double *scratch) {
  typedef std::int64_t index_t;
  const unsigned uk = static_cast<unsigned>(k);
  for (int t0 = b0; t0 < b1; t0 += criteria_tile) {
    const int m = b1 - t0 < criteria_tile ? b1 - t0 : criteria_tile;
    // the squared distances of the tile's rows to every center
    for (int g = 0; g < k; g++) {
      double *d = scratch + static_cast<index_t>(g) * criteria_tile;
      for (int r = 0; r < m; r++)
        d[r] = 0.0;
      for (int c = 0; c < p; c++) {
        const double *xc = x + static_cast<index_t>(c) * n + t0;
        const double mc = centers[g + static_cast<index_t>(c) * k];
        for (int r = 0; r < m; r++) {
          const double t = xc[r] - mc;
          d[r] += t * t;
        }
      }
    }
    // each row: its own center's distance, the nearest other one's, and
    // the silhouette of the two
    for (int r = 0; r < m; r++) {
      const int i = t0 + r;
      const unsigned own_g = static_cast<unsigned>(cl[i]) - 1u;
      if (own_g >= uk) {
        own[i - b0] = 0.0;
        sil[i - b0] = 0.0;
        continue;
      }
      const double a = std::sqrt(scratch[own_g * criteria_tile + r]);
      own[i - b0] = a;
      if (k == 1) {
        sil[i - b0] = 0.0;
        continue;
      }
      double other = INFINITY;
      for (unsigned g = 0; g < uk; g++) {
        const double d = scratch[g * criteria_tile + r];
        if (g != own_g && d < other)
          other = d;
      }
      sil[i - b0] = silhouette_value(a, std::sqrt(other));
    }
  }
}

template <bool Weighted>
inline void criteria_sums_as(const int *cl, const double *w, int k, int b0,
                             int b1, const double *own, const double *sil,
                             double *dist, double *total) {
  const unsigned uk = static_cast<unsigned>(k);
  double s = *total;
  for (int i = b0; i < b1; i++) {
    const unsigned g = static_cast<unsigned>(cl[i]) - 1u;
    if (g >= uk)
      continue;
    dist[g] += Weighted ? w[i] * own[i - b0] : own[i - b0];
    s += Weighted ? w[i] * sil[i - b0] : sil[i - b0];
  }
  *total = s;
}

// Adds rows b0 .. b1 - 1 (own and sil as criteria_rows() wrote them for
// those rows) in row order: own to dist[label - 1] and sil to *total, or
// with row weights w (of the block, indexed as x; NULL for none) w[i] * own
// and w[i] * sil, each product rounded on its own (with weights 1 the
// unweighted sums). Rows whose label is outside 1..k are skipped.
inline void criteria_sums(const int *cl, const double *w, int k, int b0, int b1,
                          const double *own, const double *sil, double *dist,
                          double *total) {
  if (w)
    criteria_sums_as<true>(cl, w, k, b0, b1, own, sil, dist, total);
  else
    criteria_sums_as<false>(cl, w, k, b0, b1, own, sil, dist, total);
}

} // namespace blockmeans

#endif
