#include "exact_fp.h"

#include <cmath>
#include <limits>

#include "kernels.h"

namespace blockmeans {

void lloyd_pass(const double *x, int n, int p, const double *norms,
                double *centers, int k, double *cn, int *cl, int *nc,
                int na_label) {
  const double inf = std::numeric_limits<double>::infinity();

  // center norms
  row_norms(centers, k, p, cn);

  // nearest center for each row; the norm bound skips centers that cannot
  // beat the best distance so far (an ordered test: NaN never skips), and a
  // center wins only when strictly nearer, so ties go to the lowest number
  for (int j = 0; j < n; j++) {
    double h = inf;
    int label = na_label;
    for (int l = 0; l < k; l++) {
      double t = norms[j] - cn[l];
      t = t * t;
      if (t > h)
        continue;
      double d = 0.0;
      for (int c = 0; c < p; c++) {
        double diff = x[j + static_cast<index_t>(c) * n] -
                      centers[l + static_cast<index_t>(c) * k];
        d += diff * diff;
      }
      if (h > d) {
        h = d;
        label = l + 1;
      }
    }
    cl[j] = label;
  }

  // new centers: sums over the rows of each label in row order, then means
  const index_t m = static_cast<index_t>(k) * p;
  for (index_t e = 0; e < m; e++)
    centers[e] = 0.0;
  for (int l = 0; l < k; l++)
    nc[l] = 0;
  for (int i = 0; i < n; i++) {
    int g = cl[i];
    // labels are read back after nc was zeroed (cl and nc may be one vector)
    if (g < 1 || g > k)
      continue;
    g -= 1;
    nc[g] += 1;
    for (int c = 0; c < p; c++)
      centers[g + static_cast<index_t>(c) * k] +=
          x[i + static_cast<index_t>(c) * n];
  }
  for (int c = 0; c < p; c++)
    for (int l = 0; l < k; l++)
      centers[l + static_cast<index_t>(c) * k] /= static_cast<double>(nc[l]);
}

} // namespace blockmeans
