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
#include "wss_impl.h"

namespace blockmeans {

void row_norms_scalar(const double *x, int n, int p, double *norms) {
  norms_impl<ScalarOps>(x, n, p, norms);
}

// 2 rows x 4 centers: eight independent sums, within the registers of
// every common 64-bit processor
void lloyd_pass_scalar(const double *x, int n, int p, const double *norms,
                       double *centers, int k, double *cn, int *cl, int *nc,
                       int na_label) {
  lloyd_impl<ScalarOps, 2, 4>(x, n, p, norms, centers, k, cn, cl, nc,
                              na_label);
}

void within_ss_scalar(const double *x, int n, int p, const double *centers,
                      int k, const int *cl, double *wss) {
  wss_impl<ScalarOps, 4>(x, n, p, centers, k, cl, wss);
}

} // namespace blockmeans
