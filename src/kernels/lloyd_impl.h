// One Lloyd pass, for one instruction set O (see vec.h). Included by the
// instruction-set sources, which define BLOCKMEANS_TARGET first.
//
// x is n x p, centers k x p (k >= 1 when n > 0), norms the n row norms.
// Writes the labels into cl (1..k, or na_label), then the means into
// centers and the counts into nc. The results are those of the plain loops:
//   for each row j: h = +Inf; for each center l in order:
//     d = 0 + (x[j,0] - c[l,0])^2 + ... in column order;
//     if h > d (strict: ties keep the lower center) take l, h = d;
// followed by the sums of each center's rows in row order, divided by the
// count. A center whose distance the norm bound proves to be no smaller
// than h is skipped (norm_bound.h); with the rows' true norms that changes
// nothing but the time taken. Nothing is allocated: tiles live in
// registers, and the stack holds at most 64 KiB of center sums, 64 KiB of
// packed rows and 128 KiB of lane copies (see below).
#ifndef BLOCKMEANS_LLOYD_IMPL_H
#define BLOCKMEANS_LLOYD_IMPL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "norm_bound.h"
#include "norms_impl.h"
#include "vec.h"

namespace blockmeans {
namespace {

// Rows per block of the sweep and the update: a multiple of every tile's
// height (8 rows on AVX2 and NEON, 4 on SSE2, 2 in plain C++).
const int block_rows = 256;

// All V x NC distances of V vectors of rows (from xr, n apart per column)
// to NC centers: each accumulator is one row's distance to one center and
// takes its terms in column order, starting from 0.0. With X the center
// values come from a copy that repeats each across the W lanes.
template <class O, int V, int NC, bool X>
BLOCKMEANS_TARGET inline void tile_distances(const double *xr, index_t n, int p,
                                             const double *cen, index_t cstep,
                                             typename O::vec (&acc)[V][NC]) {
  typedef typename O::vec vec;
  BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++)
    BLOCKMEANS_UNROLL
  for (int c = 0; c < NC; c++)
    acc[v][c] = O::set1(0.0);
  const double *xc = xr, *cc = cen;
  for (int col = 0; col < p; col++, xc += n, cc += cstep) {
    vec xv[V];
    BLOCKMEANS_UNROLL
    for (int v = 0; v < V; v++)
      xv[v] = O::load(xc + v * O::W);
    BLOCKMEANS_UNROLL
    for (int c = 0; c < NC; c++) {
      vec b = X ? O::load(cc + c * O::W) : O::bcast(cc + c);
      BLOCKMEANS_UNROLL
      for (int v = 0; v < V; v++) {
        vec d = O::sub(xv[v], b);
        acc[v][c] = O::add(acc[v][c], O::mul(d, d));
      }
    }
  }
}

// One center's decision in each lane: a center the norm bound skips (t >
// h) gets distance NaN, which never wins; else d wins where h > d (ties
// keep the earlier center) and becomes h.
template <class O>
BLOCKMEANS_TARGET inline void decide(typename O::vec t, typename O::vec d,
                                     typename O::vec lv, typename O::vec &h,
                                     typename O::vec &lab) {
  if (O::mask_regs) {
    // with masks in registers of their own, the same choice in fewer
    // vector operations: win = h > d and not t > h
    typename O::mask win = O::and_not(O::gt(t, h), O::gt(h, d));
    lab = O::select(win, lv, lab);
    h = O::select(win, d, h);
    return;
  }
  d = O::nan_where(O::gt(t, h), d);
  lab = O::select(O::gt(h, d), lv, lab);
  h = O::min_of(d, h);
}

// NC centers (from first_label - 1 on) against V vectors of rows. cz holds
// the centers' values z of the norm bound (norm_bound.h), y and slack each
// lane's; h and lab its best distance and label, updated in place.
// The center values come from cen, cstep doubles apart from one column to
// the next: with X, from a copy that holds each value already repeated
// across the W lanes (see lloyd_impl), else from the centers themselves.
template <class O, int V, int NC, bool X>
BLOCKMEANS_TARGET inline void
center_tile(const double *xr, index_t n, int p, const double *cen,
            index_t cstep, const double *cz, int first_label,
            const typename O::vec *y, const typename O::vec *slack,
            typename O::vec *h, typename O::vec *lab) {
  typedef typename O::vec vec;

  // The norm bound's gap t = (y - z)^2 - slack of every lane and center: a
  // center is skipped where t > h (ordered: NaN never skips). When every
  // lane would skip every center of the tile with its best distance from
  // before the tile, it skips them with any later one too (h only
  // decreases), so the distances need not be computed at all.
  vec t[V][NC];
  bool skip_all = true;
  BLOCKMEANS_UNROLL
  for (int c = 0; c < NC; c++) {
    vec z = O::set1(cz[c]);
    BLOCKMEANS_UNROLL
    for (int v = 0; v < V; v++) {
      vec d = O::sub(y[v], z);
      t[v][c] = O::sub(O::mul(d, d), slack[v]);
      skip_all = skip_all && O::all(O::gt(t[v][c], h[v]));
    }
  }
  if (skip_all)
    return;

  vec acc[V][NC];
  tile_distances<O, V, NC, X>(xr, n, p, cen, cstep, acc);

  // The decisions, center by center in order, per lane: the skip test uses
  // the lane's best distance after the earlier centers of this tile; a
  // skipped center's distance becomes NaN, which never wins.
  BLOCKMEANS_UNROLL
  for (int c = 0; c < NC; c++) {
    vec lv = O::set1(static_cast<double>(first_label + c));
    BLOCKMEANS_UNROLL
    for (int v = 0; v < V; v++)
      decide<O>(t[v][c], acc[v][c], lv, h[v], lab[v]);
  }
}

// Labels rows j .. j + V * W - 1 of x (columns ld doubles apart), centers
// NC at a time, reading the center values as center_tile does. While j <
// fetch_end, asks for the rows at fetch + j (columns fetch_ld apart), which
// are read soon after. Kept out of line: inlined into the sweep, the tile
// loses registers and the pass runs half as fast again.
template <class O, int V, int NC, bool X>
BLOCKMEANS_TARGET BLOCKMEANS_NOINLINE void
assign_rows(const double *x, index_t ld, int p, const double *norms,
            const double *cen, index_t cstep, int k, const double *cn, int *cl,
            int na_label, index_t j, const double *fetch, index_t fetch_ld,
            index_t fetch_end) {
  typedef typename O::vec vec;
  const int R = V * O::W;
  const double inf = std::numeric_limits<double>::infinity();
  // the row side of the norm bound, as norm_bound::row_slack states it
  const vec scale = O::set1(norm_bound::scale),
            rho = O::set1(norm_bound::rho(p)),
            alpha = O::set1(norm_bound::alpha(p)),
            factor = O::set1(norm_bound::slack_factor),
            cap = O::set1(norm_bound::r_cap);
  vec y[V], slack[V], h[V], lab[V];
  BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++) {
    y[v] = O::mul(O::load(norms + j + v * O::W), scale);
    vec r = O::add(O::mul(y[v], rho), alpha);
    slack[v] =
        O::select(O::gt(r, cap), O::set1(inf), O::mul(O::mul(r, r), factor));
    h[v] = O::set1(inf);
    // labels travel as doubles (exact for every int) so that they can be
    // selected with the same masks as the distances
    lab[v] = O::set1(static_cast<double>(na_label));
  }
  // in every column: the columns are p separate streams, more than the
  // hardware prefetcher follows
  if (j < fetch_end)
    for (int col = 0; col < p; col++)
      BLOCKMEANS_PREFETCH(fetch + j + static_cast<index_t>(col) * fetch_ld);

  const double *xr = x + j;
  int l = 0;
  const int lanes = X ? O::W : 1;
  for (; l + NC <= k; l += NC)
    center_tile<O, V, NC, X>(xr, ld, p, cen + l * lanes, cstep, cn + l, l + 1,
                             y, slack, h, lab);
  // the last few centers, one at a time
  for (; l < k; l++)
    center_tile<O, V, 1, X>(xr, ld, p, cen + l * lanes, cstep, cn + l, l + 1, y,
                            slack, h, lab);

  double out[R];
  BLOCKMEANS_UNROLL
  for (int v = 0; v < V; v++)
    O::store(out + v * O::W, lab[v]);
  BLOCKMEANS_UNROLL
  for (int i = 0; i < R; i++)
    cl[j + i] = static_cast<int>(out[i]);
}

// Adds rows b0 .. b1 - 1 to the sums of their labels (k x p, in sums) and
// counts them in nc: columns outside and rows inside, so that each element
// still receives its rows in row order while x is read in contiguous runs.
// Only labels 1..k count.
BLOCKMEANS_TARGET inline void add_rows(const double *x, index_t n, int p,
                                       double *sums, int k, const int *cl,
                                       int *nc, index_t b0, index_t b1) {
  int g[block_rows];
  for (index_t i = b0; i < b1; i++) {
    int lab = cl[i];
    g[i - b0] = (lab >= 1 && lab <= k) ? lab - 1 : -1;
    if (g[i - b0] >= 0)
      nc[g[i - b0]] += 1;
  }
  for (int c = 0; c < p; c++) {
    const double *xc = x + static_cast<index_t>(c) * n;
    double *sc = sums + static_cast<index_t>(c) * k;
    for (index_t i = b0; i < b1; i++)
      if (g[i - b0] >= 0)
        sc[g[i - b0]] += xc[i];
  }
}

// The single sweep's update: adds rows b0 .. b1 - 1 to the sums of their
// labels and counts them in nc, row by row in order as the plain loop
// does. The sums are held row-major (element (g, c) at g * p + c), so that
// one row's values go to neighbouring elements: W rows by W columns of x are
// loaded as columns, transposed in registers and added as W rows, one
// vector addition per row and group of W columns. Each element still takes
// its rows one at a time in row order. Only labels 1..k count.
template <class O>
BLOCKMEANS_TARGET inline void
add_rows_rowmajor(const double *x, index_t n, int p, double *sums, int k,
                  const int *cl, int *nc, int b0, int b1) {
  typedef typename O::vec vec;
  const int W = O::W;
  int i = b0;
  for (; i + W <= b1; i += W) {
    double *s[W];
    bool any = false;
    BLOCKMEANS_UNROLL
    for (int r = 0; r < W; r++) {
      int lab = cl[i + r];
      bool ok = lab >= 1 && lab <= k;
      s[r] = ok ? sums + static_cast<index_t>(lab - 1) * p : nullptr;
      if (ok)
        nc[lab - 1] += 1;
      any = any || ok;
    }
    if (!any)
      continue;
    const double *xi = x + i;
    int c = 0;
    for (; c + W <= p; c += W) {
      vec v[W];
      BLOCKMEANS_UNROLL
      for (int q = 0; q < W; q++)
        v[q] = O::load(xi + static_cast<index_t>(c + q) * n);
      O::transpose(v);
      BLOCKMEANS_UNROLL
      for (int r = 0; r < W; r++)
        if (s[r])
          O::store(s[r] + c, O::add(O::load(s[r] + c), v[r]));
    }
    for (; c < p; c++)
      BLOCKMEANS_UNROLL
    for (int r = 0; r < W; r++)
      if (s[r])
        s[r][c] += xi[r + static_cast<index_t>(c) * n];
  }
  // the last rows, one at a time
  if (W > 1 && i < b1)
    add_rows_rowmajor<ScalarOps>(x, n, p, sums, k, cl, nc, i, b1);
}

// The means: each sum divided by its label's count (0 / 0 gives NaN for a
// label without rows).
BLOCKMEANS_TARGET inline void
divide_sums(const double *sums, int p, double *centers, int k, const int *nc) {
  for (int c = 0; c < p; c++)
    for (int l = 0; l < k; l++)
      centers[l + static_cast<index_t>(c) * k] =
          sums[l + static_cast<index_t>(c) * k] / static_cast<double>(nc[l]);
}

// Labels rows b0 .. b1 - 1: V vectors at a time, then single vectors
// (reading the centers through cen and cstep), then single rows (reading
// them from centers).
template <class O, int V, int NC, bool X>
BLOCKMEANS_TARGET inline void
assign_block(const double *x, index_t ld, int p, const double *norms,
             const double *centers, const double *cen, index_t cstep, int k,
             const double *cn, int *cl, int na_label, int b0, int b1,
             const double *fetch, index_t fetch_ld, index_t fetch_end) {
  index_t j = b0;
  for (; j + V * O::W <= b1; j += V * O::W)
    assign_rows<O, V, NC, X>(x, ld, p, norms, cen, cstep, k, cn, cl, na_label,
                             j, fetch, fetch_ld, fetch_end);
  for (; j + O::W <= b1; j += O::W)
    assign_rows<O, 1, NC, X>(x, ld, p, norms, cen, cstep, k, cn, cl, na_label,
                             j, fetch, fetch_ld, fetch_end);
  for (; j < b1; j++)
    assign_rows<ScalarOps, 1, NC, false>(x, ld, p, norms, centers, k, k, cn, cl,
                                         na_label, j, fetch, fetch_ld, 0);
}

// The rows are labelled in slabs. When n is a multiple of 512 the columns
// of x lie a multiple of 4 KiB apart, all map to the same few sets of the
// caches, and a tile's rows, read again for every group of centers and
// once more by the update, no longer stay in the L1 cache; at large n the
// pass then costs up to three times as much per row. So each slab is first
// copied to a buffer of pack_doubles whose columns lie an odd number of
// cache lines apart: the same values in another place, so the same results.
const index_t pack_doubles = row_buffer;
const int pack_pad = 8;

// Rows per packed slab with p columns (a multiple of 16, so that the column
// stride, rows + pack_pad, is an odd number of cache lines), or 0 when not
// even 16 rows fit.
inline int pack_rows(int p) {
  if (p <= 0)
    return 0;
  index_t r = pack_doubles / p - pack_pad;
  if (r > block_rows)
    r = block_rows;
  r -= r % 16;
  return r >= 16 ? static_cast<int>(r) : 0;
}

// Labels rows b0 .. b1 - 1, slab by slab (packed into buf when it is given
// and a slab fits); with sums, also adds each slab's rows to the row-major
// sums and counts them in nc, in row order, while the slab is in the cache.
// With a poller, asks it after each slab and returns false when it says
// stop (the rows before then labelled, and added when there are sums).
template <class O, int V, int NC, bool X>
BLOCKMEANS_TARGET bool
sweep_rows(const double *x, int n, int p, const double *norms,
           const double *centers, const double *cen, index_t cstep, int k,
           const double *cn, int *cl, int na_label, double *sums, int *nc,
           int b0, int b1, double *buf, Poller *poller = nullptr) {
  const int S = buf ? pack_rows(p) : 0;
  const int B = S > 0 ? S : block_rows;
  for (index_t s0 = b0; s0 < b1; s0 += B) {
    const int rows = static_cast<int>(b1 - s0 > B ? B : b1 - s0);
    const double *xs = x + s0;
    // unpacked, each tile asks for the rows two tiles on; packed, for the
    // same rows of the next slab, which the copy reads next
    const index_t R = 2 * V * O::W;
    index_t ld = n;
    const double *fetch = xs + R;
    index_t fetch_end = static_cast<index_t>(b1) - s0 - R;
    if (S > 0) {
      ld = S + pack_pad;
      for (int col = 0; col < p; col++)
        std::memcpy(buf + col * ld, x + s0 + static_cast<index_t>(col) * n,
                    sizeof(double) * static_cast<std::size_t>(rows));
      xs = buf;
      fetch = x + s0 + B;
      fetch_end = static_cast<index_t>(b1) - s0 - B;
    }
    assign_block<O, V, NC, X>(xs, ld, p, norms + s0, centers, cen, cstep, k, cn,
                              cl + s0, na_label, 0, rows, fetch, n, fetch_end);
    if (sums)
      add_rows_rowmajor<O>(xs, ld, p, sums, k, cl + s0, nc, 0, rows);
    if (poller && s0 + rows < b1 && poller->stop_after(rows))
      return false;
  }
  return true;
}

// True when the byte ranges [a, a + na) and [b, b + nb) do not overlap.
inline bool disjoint(const void *a, std::size_t na, const void *b,
                     std::size_t nb) {
  std::uintptr_t ua = reinterpret_cast<std::uintptr_t>(a),
                 ub = reinterpret_cast<std::uintptr_t>(b);
  return ua + na <= ub || ub + nb <= ua;
}

// Center sums up to this many elements (64 KiB) live on the stack, with the
// counts, so that each block of rows is added to them while it is still in
// the cache; larger center matrices take a second sweep over x after all
// rows are labelled.
const index_t stack_sums = 8192;

// Assignment and update, with the centers read as assign_block says. Asks
// poll between slabs of rows and returns false when it says stop: then the
// labels of the rows before the stop are written, and centers and nc are
// as they were (the single sweep keeps its sums and counts on the stack;
// the second one stops only while it labels).
template <class O, int V, int NC, bool X>
BLOCKMEANS_TARGET bool
lloyd_sweep(const double *x, int n, int p, const double *norms, double *centers,
            const double *cen, index_t cstep, int k, const double *cn, int *cl,
            int *nc, int na_label, const Poll *poll) {
  const index_t m = static_cast<index_t>(k) * p;
  const index_t B = block_rows;
  alignas(32) double buf[pack_doubles];
  Poller poller(poll, static_cast<index_t>(k) * (p > 0 ? p : 1));
  // The single sweep reads the labels before nc is written and x before
  // centers is overwritten; when cl and nc are one vector, or x and centers
  // share storage, the literal order of those steps shows in the results,
  // and the second sweep keeps it.
  const bool apart =
      disjoint(cl, sizeof(int) * static_cast<std::size_t>(n), nc,
               sizeof(int) * static_cast<std::size_t>(k)) &&
      disjoint(x, sizeof(double) * static_cast<std::size_t>(n) * p, centers,
               sizeof(double) * static_cast<std::size_t>(m));
  if (apart && m <= stack_sums && k <= stack_sums) {
    double sums[stack_sums];
    int counts[stack_sums];
    for (index_t e = 0; e < m; e++)
      sums[e] = 0.0;
    for (int l = 0; l < k; l++)
      counts[l] = 0;
    if (!sweep_rows<O, V, NC, X>(x, n, p, norms, centers, cen, cstep, k, cn, cl,
                                 na_label, sums, counts, 0, n, buf, &poller))
      return false;
    for (int l = 0; l < k; l++)
      nc[l] = counts[l];
    row_sums_to_means(sums, p, k, nc, centers);
    return true;
  }
  if (!sweep_rows<O, V, NC, X>(x, n, p, norms, centers, cen, cstep, k, cn, cl,
                               na_label, nullptr, nullptr, 0, n, buf, &poller))
    return false;
  for (index_t e = 0; e < m; e++)
    centers[e] = 0.0;
  for (int l = 0; l < k; l++)
    nc[l] = 0;
  for (index_t b0 = 0; b0 < n; b0 += B)
    add_rows(x, n, p, centers, k, cl, nc, b0, n - b0 > B ? b0 + B : n);
  divide_sums(centers, p, centers, k, nc);
  return true;
}

// Where O::copy_lanes says so, centers of up to this many elements times
// the lane count (128 KiB) are copied to the stack with each value repeated
// across the lanes, and the tiles read them with plain vector loads.
const index_t lane_copy = 16384;

template <class O, int V, int NC>
BLOCKMEANS_TARGET BLOCKMEANS_NOINLINE bool
lloyd_lane_copy(const double *x, int n, int p, const double *norms,
                double *centers, int k, const double *cn, int *cl, int *nc,
                int na_label, const Poll *poll) {
  const index_t m = static_cast<index_t>(k) * p;
  alignas(32) double cb[lane_copy];
  for (index_t e = 0; e < m; e++)
    O::store(cb + e * O::W, O::set1(centers[e]));
  return lloyd_sweep<O, V, NC, true>(x, n, p, norms, centers, cb,
                                     static_cast<index_t>(k) * O::W, k, cn, cl,
                                     nc, na_label, poll);
}

// The center norms (cn: k zeros on entry), turned into the norm bound's
// values z in place.
template <class O>
BLOCKMEANS_TARGET void center_norms_impl(const double *centers, int k, int p,
                                         double *cn) {
  norms_impl<O>(centers, k, p, cn);
  for (int l = 0; l < k; l++)
    cn[l] = norm_bound::center_value(cn[l]);
}

// The pass: the center norms, then one sweep over the rows.
template <class O, int V, int NC>
BLOCKMEANS_TARGET bool lloyd_impl(const double *x, int n, int p,
                                  const double *norms, double *centers, int k,
                                  double *cn, int *cl, int *nc, int na_label,
                                  const Poll *poll) {
  center_norms_impl<O>(centers, k, p, cn);
  const index_t m = static_cast<index_t>(k) * p;
  if (O::copy_lanes && m <= lane_copy / O::W)
    return lloyd_lane_copy<O, V, NC>(x, n, p, norms, centers, k, cn, cl, nc,
                                     na_label, poll);
  return lloyd_sweep<O, V, NC, false>(x, n, p, norms, centers, centers, k, k,
                                      cn, cl, nc, na_label, poll);
}

// Rows b0 .. b1 - 1 of a pass whose center norms cn are known: their labels
// into cl and, with sums (row-major k x p, element (l, c) at l * p + c),
// their values added to sums and their count to nc, in row order. buf
// holds pack_doubles. Nothing here may share storage with anything else.
template <class O, int V, int NC>
BLOCKMEANS_TARGET BLOCKMEANS_NOINLINE void
lloyd_rows_impl(const double *x, int n, int p, const double *norms,
                const double *centers, int k, const double *cn, int *cl,
                int na_label, double *sums, int *nc, int b0, int b1,
                double *buf) {
  const index_t m = static_cast<index_t>(k) * p;
  if (O::copy_lanes && m <= lane_copy / O::W) {
    alignas(32) double cb[lane_copy];
    for (index_t e = 0; e < m; e++)
      O::store(cb + e * O::W, O::set1(centers[e]));
    sweep_rows<O, V, NC, true>(x, n, p, norms, centers, cb,
                               static_cast<index_t>(k) * O::W, k, cn, cl,
                               na_label, sums, nc, b0, b1, buf);
  } else {
    sweep_rows<O, V, NC, false>(x, n, p, norms, centers, centers, k, k, cn, cl,
                                na_label, sums, nc, b0, b1, buf);
  }
}

} // namespace
} // namespace blockmeans

#endif
