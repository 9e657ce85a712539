// Row norms, for one instruction set O (see vec.h). Included by the
// instruction-set sources, which define BLOCKMEANS_TARGET first.
//
// x is n x p; norms[i] holds the starting sum for row i and receives
// sqrt(norms[i] + x[i,0]^2 + ... + x[i,p-1]^2), the squares added one at a
// time in column order.
#ifndef BLOCKMEANS_NORMS_IMPL_H
#define BLOCKMEANS_NORMS_IMPL_H

#include <cmath>

#include "vec.h"

namespace blockmeans {
namespace {

// Rows b0 .. b1 - 1 of x (n rows): the sums, then their square roots.
template <class O>
BLOCKMEANS_TARGET void norms_rows(const double *x, int n, int p,
                                  double *norms, int b0, int b1) {
  typedef typename O::vec vec;
  // Blocks of rows whose sums stay in the L1 cache, columns outside and
  // rows inside: every row still gets its squares in column order, and the
  // block's part of a column is read as one contiguous run.
  const int B = 512;
  for (int r0 = b0; r0 < b1; r0 += B) {
    const int r1 = b1 - r0 > B ? r0 + B : b1;
    for (int c = 0; c < p; c++) {
      const double *xc = x + static_cast<index_t>(c) * n;
      int i = r0;
      for (; i + O::W <= r1; i += O::W) {
        vec v = O::load(xc + i);
        O::store(norms + i, O::add(O::load(norms + i), O::mul(v, v)));
      }
      for (; i < r1; i++)
        norms[i] += xc[i] * xc[i];
    }
  }
  // square roots, also when there are no columns
  for (int i = b0; i < b1; i++)
    norms[i] = std::sqrt(norms[i]);
}

template <class O>
BLOCKMEANS_TARGET void norms_impl(const double *x, int n, int p,
                                  double *norms) {
  if (n > 0)
    norms_rows<O>(x, n, p, norms, 0, n);
}

} // namespace
} // namespace blockmeans

#endif
