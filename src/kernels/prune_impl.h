// Lloyd's assignment with distance bounds (Hamerly 2010), for one
// instruction set O (see vec.h). Included by the instruction-set sources,
// which define BLOCKMEANS_TARGET first.
//
// Every row keeps two bounds on true (unrounded) Euclidean distances: u, at
// least its distance to the center of its label, and lo, at most its
// distance to every other center. When the centers move, u grows by the
// distance its center moved and lo shrinks by the largest move of any other
// center (triangle inequality). A row keeps its label without computing a
// single distance only when the bounds prove that the plain pass, the
// argmin of the distances computed in column order with ties to the lower
// center, gives that label again:
//
//   fl(d_a) <= D_a (1 + g) + p e  <  D_l (1 - g) - p e <= fl(d_l)  (l != a),
//
// where D is the exact squared distance, fl(d) the one summed in column
// order, g = (p + 2) 2^-53 / (1 - (p + 2) 2^-53) the relative error of p
// rounded squares added in order, and e = 2^-1074 the absolute error of one
// square that underflows. Every bound is computed with a margin that covers
// these errors and the rounding of the bound arithmetic itself (see
// Margins), so a proof in floating point is a proof about the exact values.
//
// A row the bounds cannot settle first gets the distance to its own center
// (a tighter u); failing again, it gets the full scan: all k distances in
// column order, the label chosen exactly as the plain pass chooses it, and
// new bounds from the nearest and second-nearest distances.
#ifndef BLOCKMEANS_PRUNE_IMPL_H
#define BLOCKMEANS_PRUNE_IMPL_H

#include <cmath>
#include <cstddef>
#include <limits>

#include "lloyd_impl.h"
#include "vec.h"

namespace blockmeans {
namespace {

// The constants of the margins for p columns. With E = (p + 16) 2^-52:
//   above(d) = sqrt(d) (1 + E) + s is at least the exact distance of any
//     squared distance computed as d (s = sqrt(16 (p + 1)) 2^-537 covers
//     the underflow terms: s^2 >= 8 p e);
//   below(d) = (sqrt(d) (1 - E) - s) (1 - E) is at most that distance,
//     capped at 2^500 so that a row proven to keep its center has a finite
//     squared distance to it;
//   a moved bound u + delta, lo - delta is rounded outwards by one factor
//     1 +- 2^-50, which outweighs the two roundings of the sum and product;
//   the test (u + s) (1 + E) < lo gives D_a (1 + g) + 2 p e < D_l (1 - g).
// E is at least 2 (p + 16) 2^-53, over twice g plus the roundings of each
// formula, and 1 + E, 1 - E are exact doubles.
struct Margins {
  double up, down, tiny, cap, grow, shrink;
};

inline Margins margins(int p) {
  Margins m;
  const double e = std::ldexp(static_cast<double>(p) + 16.0, -52);
  m.up = 1.0 + e;
  m.down = 1.0 - e;
  m.tiny =
      std::sqrt(16.0 * (static_cast<double>(p) + 1.0)) * std::ldexp(1.0, -537);
  m.cap = std::ldexp(1.0, 500);
  m.grow = 1.0 + std::ldexp(1.0, -50);
  m.shrink = 1.0 - std::ldexp(1.0, -50);
  return m;
}

inline double dist_above(double d, const Margins &m) {
  return std::sqrt(d) * m.up + m.tiny;
}

// 0 for NaN (no information)
inline double dist_below(double d, const Margins &m) {
  const double r = (std::sqrt(d) * m.down - m.tiny) * m.down;
  if (r < m.cap)
    return r;
  return r >= m.cap ? m.cap : 0.0;
}

// True when bounds u and lo prove the row's label (false on NaN).
inline bool settled(double u, double lo, const Margins &m) {
  return (u + m.tiny) * m.up < lo;
}

// NC centers (from first_label - 1 on) against V vectors of rows: every
// distance in column order; per lane the best distance h and its label as
// the plain pass takes them (strictly smaller wins, NaN never), the
// second-best h2 and bad, which turns NaN when some distance was NaN.
template <class O, int V, int NC>
BLOCKMEANS_TARGET inline void
scan_tile(const double *xr, index_t n, int p, const double *cen, int k,
          int first_label, typename O::vec *h, typename O::vec *h2,
          typename O::vec *lab, typename O::vec *bad) {
  typedef typename O::vec vec;
  vec acc[V][NC];
  tile_distances<O, V, NC, false>(xr, n, p, cen, k, acc);
  const vec zero = O::set1(0.0);
  BLOCKMEANS_UNROLL
  for (int c = 0; c < NC; c++) {
    vec lv = O::set1(static_cast<double>(first_label + c));
    BLOCKMEANS_UNROLL
    for (int v = 0; v < V; v++) {
      vec d = acc[v][c];
      typename O::mask win = O::gt(h[v], d);
      lab[v] = O::select(win, lv, lab[v]);
      // the old best becomes the second; otherwise d may be
      h2[v] = O::select(win, h[v], O::min_of(d, h2[v]));
      h[v] = O::min_of(d, h[v]);
      // min_of(0, d) is 0 for every d >= 0 and NaN for a NaN d
      bad[v] = O::add(bad[v], O::min_of(zero, d));
    }
  }
}

// Full scans of rows j .. j + V * W - 1 of x (n rows apart from one column
// to the next, m rows in all) against k centers (cstep rows apart): per row
// its label (as a double) into olab and, with Bounds, its bounds, above(h)
// into ou and below(h2) into olo (NaN when some distance was NaN: such a
// row is scanned again in the next pass); without, its best distance h
// into ou.
template <class O, int V, int NC, bool Bounds>
BLOCKMEANS_TARGET inline void
scan_rows(const double *x, index_t n, int p, const double *centers, int k,
          int cstep, int na_label, const Margins &mg, index_t j, index_t m,
          double *ou, double *olo, double *olab) {
  typedef typename O::vec vec;
  const int R = V * O::W;
  vec h[V], h2[V], lab[V], bad[V];
  BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++) {
    h[v] = O::set1(std::numeric_limits<double>::infinity());
    h2[v] = h[v];
    lab[v] = O::set1(static_cast<double>(na_label));
    bad[v] = O::set1(0.0);
  }
  // the next rows' columns, as lloyd_impl asks for them
  if (j + 2 * R < m)
    for (int col = 0; col < p; col++)
      BLOCKMEANS_PREFETCH(x + j + 2 * R + static_cast<index_t>(col) * n);
  const double *xr = x + j;
  int l = 0;
  for (; l + NC <= k; l += NC)
    scan_tile<O, V, NC>(xr, n, p, centers + l, cstep, l + 1, h, h2, lab, bad);
  for (; l < k; l++)
    scan_tile<O, V, 1>(xr, n, p, centers + l, cstep, l + 1, h, h2, lab, bad);
  if (!Bounds) {
    BLOCKMEANS_UNROLL
    for (int v = 0; v < V; v++) {
      O::store(ou + j + v * O::W, h[v]);
      O::store(olab + j + v * O::W, lab[v]);
    }
    return;
  }
  // the bounds: h and h2 are never NaN, +Inf gives u = +Inf, lo = cap
  const vec up = O::set1(mg.up), down = O::set1(mg.down),
            tiny = O::set1(mg.tiny), cap = O::set1(mg.cap);
  BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++) {
    vec u = O::add(O::mul(O::sqrt(h[v]), up), tiny);
    vec lo = O::mul(O::sub(O::mul(O::sqrt(h2[v]), down), tiny), down);
    lo = O::add(O::min_of(lo, cap), bad[v]);
    O::store(ou + j + v * O::W, u);
    O::store(olo + j + v * O::W, lo);
    O::store(olab + j + v * O::W, lab[v]);
  }
}

// Full scans of rows 0 .. m - 1 of x (n rows apart), results at index i of
// the output arrays.
template <class O, int V, int NC, bool Bounds>
BLOCKMEANS_TARGET inline void scan_run(const double *x, index_t n, int p,
                                       const double *centers, int k, int cstep,
                                       int na_label, const Margins &mg, int m,
                                       double *ou, double *olo, double *olab) {
  int j = 0;
  for (; j + V * O::W <= m; j += V * O::W)
    scan_rows<O, V, NC, Bounds>(x, n, p, centers, k, cstep, na_label, mg, j, m,
                                ou, olo, olab);
  for (; j + O::W <= m; j += O::W)
    scan_rows<O, 1, NC, Bounds>(x, n, p, centers, k, cstep, na_label, mg, j, m,
                                ou, olo, olab);
  for (; j < m; j++)
    scan_rows<ScalarOps, 1, NC, Bounds>(x, n, p, centers, k, cstep, na_label,
                                        mg, j, m, ou, olo, olab);
}

// Labels rows b0 .. b1 - 1 (at most block_rows of them) with bounds.
// cl: on entry the labels of the previous pass (na_label for none), on
// return the new ones. bounds: u and lo of row i at 2i and 2i + 1, for the
// previous centers on entry and for `centers` on return. drift and other:
// per center, how far it moved (at most) and the largest move among the
// other centers; NULL when the bounds are not valid (every row is scanned).
// scratch: prune_scratch(p) doubles. Adds to the counts.
template <class O, int V, int NC>
BLOCKMEANS_TARGET void
prune_tile(const double *x, index_t n, int p, const double *centers, int k,
           const double *drift, const double *other, const Margins &mg, int *cl,
           double *bounds, int na_label, int b0, int b1, double *scratch,
           PruneCounts *counts) {
  const int B = block_rows;
  int rows[block_rows], labs[block_rows], scan[block_rows];
  double d[block_rows];
  int m = 0, ns = 0;
  if (drift == nullptr)
    for (int i = b0; i < b1; i++)
      scan[ns++] = i;
  for (int i = drift == nullptr ? b1 : b0; i < b1; i++) {
    int a = cl[i];
    if (a < 1 || a > k) {
      scan[ns++] = i;
      continue;
    }
    double *bd = bounds + 2 * static_cast<index_t>(i);
    if (bd[1] != bd[1]) {
      // no bound below (NaN): the distance to its own center settles nothing
      scan[ns++] = i;
      continue;
    }
    double u = (bd[0] + drift[a - 1]) * mg.grow;
    double lo = (bd[1] - other[a - 1]) * mg.shrink;
    bd[0] = u;
    bd[1] = lo;
    if (!settled(u, lo, mg)) {
      rows[m] = i;
      labs[m] = a - 1;
      m++;
    }
  }
  // The distance to the row's own center gives a tighter u. Where that
  // settles fewer than 2 rows in k so far in this pass (the data hardly
  // prunes), it costs more than it saves: only a few rows of each block
  // still try, to notice when it pays again.
  if (m > 0) {
    int mt = m;
    if (counts->tightened >= 4 * B &&
        counts->settled * k < 2 * counts->tightened)
      mt = m < 8 ? m : 8;
    // column by column, each column read in row order
    for (int r = 0; r < mt; r++)
      d[r] = 0.0;
    for (int c = 0; c < p; c++) {
      const double *xc = x + static_cast<index_t>(c) * n;
      const double *cc = centers + static_cast<index_t>(c) * k;
      for (int r = 0; r < mt; r++) {
        const double diff = xc[rows[r]] - cc[labs[r]];
        d[r] += diff * diff;
      }
    }
    counts->tightened += mt;
    for (int r = 0; r < m; r++) {
      double *bd = bounds + 2 * static_cast<index_t>(rows[r]);
      if (r < mt) {
        bd[0] = dist_above(d[r], mg);
        if (settled(bd[0], bd[1], mg)) {
          counts->settled++;
          continue;
        }
      }
      scan[ns++] = rows[r];
    }
  }
  if (ns == 0)
    return;
  counts->scanned += ns;
  double *ou = scratch, *olo = ou + B, *olab = olo + B, *buf = olab + B;
  const double *src;
  index_t stride;
  // every row: scan them where they are (scan[] need not be in row order)
  const bool all = ns == b1 - b0;
  if (all) {
    src = x + b0;
    stride = n;
  } else {
    // the rows to scan, copied next to each other, column by column
    for (int c = 0; c < p; c++) {
      const double *xc = x + static_cast<index_t>(c) * n;
      double *bc = buf + static_cast<index_t>(c) * B;
      for (int r = 0; r < ns; r++)
        bc[r] = xc[scan[r]];
    }
    src = buf;
    stride = B;
  }
  scan_run<O, V, NC, true>(src, stride, p, centers, k, k, na_label, mg, ns, ou,
                           olo, olab);
  for (int r = 0; r < ns; r++) {
    const int i = all ? b0 + r : scan[r];
    const int lab = static_cast<int>(olab[r]);
    if (lab != cl[i])
      counts->changed++;
    if (lab == na_label)
      counts->unplaced++;
    cl[i] = lab;
    double *bd = bounds + 2 * static_cast<index_t>(i);
    bd[0] = ou[r];
    bd[1] = olo[r];
  }
}

// Labels rows b0 .. b1 - 1, block_rows at a time (see prune_tile).
template <class O, int V, int NC>
BLOCKMEANS_TARGET void
prune_assign_impl(const double *x, int n, int p, const double *centers, int k,
                  const double *drift, const double *other, int *cl,
                  double *bounds, int na_label, int b0, int b1, double *scratch,
                  PruneCounts *counts) {
  const Margins mg = margins(p);
  for (index_t t0 = b0; t0 < b1; t0 += block_rows) {
    const index_t t1 = b1 - t0 > block_rows ? t0 + block_rows : b1;
    prune_tile<O, V, NC>(x, n, p, centers, k, drift, other, mg, cl, bounds,
                         na_label, t0, t1, scratch, counts);
  }
}

// Labels rows b0 .. b1 - 1 as prune_assign_impl does and adds them to the
// sums of their labels (k x p, row-major: element (g, c) at g * p + c) and
// to the counts nc, as the update of lloyd_impl does, block of rows by
// block of rows while the block is in the cache. Calls over consecutive
// ranges add every row in row order.
template <class O, int V, int NC>
BLOCKMEANS_TARGET void
prune_pass_impl(const double *x, int n, int p, const double *centers, int k,
                const double *drift, const double *other, int *cl,
                double *bounds, int na_label, int b0, int b1, double *sums,
                int *nc, double *scratch, PruneCounts *counts) {
  const Margins mg = margins(p);
  for (index_t t0 = b0; t0 < b1; t0 += block_rows) {
    const index_t t1 = b1 - t0 > block_rows ? t0 + block_rows : b1;
    prune_tile<O, V, NC>(x, n, p, centers, k, drift, other, mg, cl, bounds,
                         na_label, t0, t1, scratch, counts);
    add_rows_rowmajor<O>(x, n, p, sums, k, cl, nc, t0, t1);
  }
}

} // namespace
} // namespace blockmeans

#endif
