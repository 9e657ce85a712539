#include "exact_fp.h"

#include <cmath>

#include "kernels.h"

namespace blockmeans {

void row_norms(const double *x, int n, int p, double *norms) {
  if (n <= 0)
    return;
  // sums of squares, each row's terms added in column order
  for (int i = 0; i < n; i++)
    for (int c = 0; c < p; c++) {
      double v = x[i + static_cast<index_t>(c) * n];
      norms[i] += v * v;
    }
  // square roots, also when there are no columns
  for (int i = 0; i < n; i++)
    norms[i] = std::sqrt(norms[i]);
}

} // namespace blockmeans
