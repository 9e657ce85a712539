#include "exact_fp.h"

#include "kernels.h"

namespace blockmeans {

void within_ss(const double *x, int n, int p, const double *centers, int k,
               const int *cl, double *wss) {
  for (int i = 0; i < n; i++) {
    int g = cl[i];
    if (g < 1 || g > k)
      continue;
    g -= 1;
    // the row's whole distance first, then one addition to its cluster
    double s = 0.0;
    for (int c = 0; c < p; c++) {
      double diff = x[i + static_cast<index_t>(c) * n] -
                    centers[g + static_cast<index_t>(c) * k];
      s += diff * diff;
    }
    wss[g] += s;
  }
}

} // namespace blockmeans
