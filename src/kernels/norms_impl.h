// Row norms, for one instruction set O (see vec.h). Included by the
// instruction-set sources, which define BLOCKMEANS_TARGET first.
//
// x is n x p; norms[i] holds the starting sum for row i and receives
// sqrt(norms[i] + x[i,0]^2 + ... + x[i,p-1]^2), the squares added one at a
// time in column order. norms_impl asks poll between blocks of rows and
// returns false when it says stop, the rows of the blocks done holding
// their norms and the others their values on entry.
#ifndef BLOCKMEANS_NORMS_IMPL_H
#define BLOCKMEANS_NORMS_IMPL_H

#include <cmath>

#include "vec.h"

namespace blockmeans {
namespace {

// Rows b0 .. b1 - 1 of x (n rows): the sums, then their square roots.
template <class O>
BLOCKMEANS_TARGET void norms_rows(const double *x, int n, int p, double *norms,
                                  int b0, int b1) {
  typedef typename O::vec vec;
  // Blocks of rows whose sums stay in the L1 cache, columns outside and
  // rows inside: every row still gets its squares in column order, and the
  // block's part of a column is read as one contiguous run.
  const index_t B = 512;
  for (index_t r0 = b0; r0 < b1; r0 += B) {
    const index_t r1 = b1 - r0 > B ? r0 + B : b1;
    for (int c = 0; c < p; c++) {
      const double *xc = x + static_cast<index_t>(c) * n;
      index_t i = r0;
      for (; i + O::W <= r1; i += O::W) {
        vec v = O::load(xc + i);
        O::store(norms + i, O::add(O::load(norms + i), O::mul(v, v)));
      }
      for (; i < r1; i++)
        norms[i] += xc[i] * xc[i];
    }
  }
  // square roots, also when there are no columns
  for (index_t i = b0; i < b1; i++)
    norms[i] = std::sqrt(norms[i]);
}

template <class O>
BLOCKMEANS_TARGET bool norms_impl(const double *x, int n, int p, double *norms,
                                  const Poll *poll = nullptr) {
  const index_t B = 512;
  Poller poller(poll, p > 0 ? p : 1);
  for (index_t b0 = 0; b0 < n; b0 += B) {
    const index_t b1 = n - b0 > B ? b0 + B : n;
    norms_rows<O>(x, n, p, norms, static_cast<int>(b0), static_cast<int>(b1));
    if (b1 < n && poller.stop_after(b1 - b0))
      return false;
  }
  return true;
}

} // namespace
} // namespace blockmeans

#endif
