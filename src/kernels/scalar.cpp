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
#include "paths_impl.h"

namespace blockmeans {

// The pass: 2 rows x 4 centers: eight independent sums, within the
// registers of every common 64-bit processor
const KernelPaths *scalar_paths() {
  static const KernelPaths t =
      PathsOf<ScalarOps, 2, 4, 4, 2, 4>::table("scalar");
  return &t;
}

std::size_t prune_scratch(int p) {
  return static_cast<std::size_t>(block_rows) *
         (static_cast<std::size_t>(p) + 3);
}

bool center_drift(const double *old, const double *cur, int k, int p,
                  double *drift, double *other) {
  const Margins mg = margins(p);
  // the two largest drifts, the largest at center top
  double first = 0.0, second = 0.0;
  int top = -1;
  for (int l = 0; l < k; l++) {
    double s = 0.0;
    for (int c = 0; c < p; c++) {
      const index_t e = l + static_cast<index_t>(c) * k;
      const double d = cur[e] - old[e];
      s += d * d;
    }
    const double m = dist_above(s, mg);
    if (!(m <= std::numeric_limits<double>::max()))
      return false;
    drift[l] = m;
    if (top < 0 || m > first) {
      second = first;
      first = m;
      top = l;
    } else if (m > second) {
      second = m;
    }
  }
  for (int l = 0; l < k; l++)
    other[l] = l == top ? second : first;
  return true;
}

} // namespace blockmeans
