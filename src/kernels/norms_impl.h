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

template <class O>
BLOCKMEANS_TARGET void norms_impl(const double *x, int n, int p,
                                  double *norms) {
  typedef typename O::vec vec;
  if (n <= 0)
    return;
  // Blocks of rows whose sums stay in the L1 cache, columns outside and
  // rows inside: every row still gets its squares in column order, and the
  // block's part of a column is read as one contiguous run.
  const int B = 512;
  for (int b0 = 0; b0 < n; b0 += B) {
    const int b1 = n - b0 > B ? b0 + B : n;
    for (int c = 0; c < p; c++) {
      const double *xc = x + static_cast<index_t>(c) * n;
      int i = b0;
      for (; i + O::W <= b1; i += O::W) {
        vec v = O::load(xc + i);
        O::store(norms + i, O::add(O::load(norms + i), O::mul(v, v)));
      }
      for (; i < b1; i++)
        norms[i] += xc[i] * xc[i];
    }
  }
  // square roots, also when there are no columns
  for (int i = 0; i < n; i++)
    norms[i] = std::sqrt(norms[i]);
}

} // namespace
} // namespace blockmeans

#endif
