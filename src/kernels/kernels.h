// Numeric kernels of the three routines: plain C++ on column-major pointers,
// with no R header, so that a native test program can call them directly.
//
// Layout: element (i, c) of an r-row matrix lies at i + c * r, with offsets
// computed in 64 bits. Every sum is taken in the order the comments give;
// the order is part of the result.
#ifndef BLOCKMEANS_KERNELS_H
#define BLOCKMEANS_KERNELS_H

#include <cstdint>

namespace blockmeans {

typedef std::int64_t index_t;

// Adds the squares of row i of x (n x p) to norms[i], column by column, then
// replaces every norms[i] by its square root (also when p == 0).
void row_norms(const double *x, int n, int p, double *norms);

// One Lloyd pass over x (n x p) against centers (k x p, k >= 1 when n > 0).
//   norms: row norms of x, used only to skip centers that cannot be nearer.
//   cn:    k zeros on entry; receives the center norms.
//   cl:    receives each row's label 1..k, or na_label for a row that has no
//          center at a finite distance.
//   nc:    receives the number of rows per label.
//   centers: overwritten with the means of the rows labelled with each center
//          (NaN for a center that received no row).
// Only labels in 1..k are counted, read back from cl after nc is zeroed.
void lloyd_pass(const double *x, int n, int p, const double *norms,
                double *centers, int k, double *cn, int *cl, int *nc,
                int na_label);

// Within-cluster sums of squares: wss (k zeros on entry) receives, per
// label, the sum over its rows of the whole squared distance to its center.
// Rows whose label is outside 1..k are skipped.
void within_ss(const double *x, int n, int p, const double *centers, int k,
               const int *cl, double *wss);

} // namespace blockmeans

#endif
