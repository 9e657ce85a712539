// The weighted sums of weighted.h (the weighted pass is blocks_pass() with
// weights, threads.cpp).
#include "exact_fp.h"

#include "weighted.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels.h"

namespace blockmeans {

namespace {

inline unsigned label_index(int label) {
  return static_cast<unsigned>(label) - 1u;
}

} // namespace

namespace {
// where the reads ahead of weighted_blocks_wss() leave their sum, so that
// they are made (the value is never used)
volatile double sink_ = 0.0;
} // namespace

bool weighted_blocks_wss(const BlockData *blocks, const double *const *w,
                         int nblocks, int p, const double *centers, int k,
                         double *wss, int threads, const Poll &poll,
                         Team *pool) {
  // As blocks_wss() splits it: each task takes a range of labels and the
  // rows of a stretch in order, all threads on the same stretch (8 MB, in
  // the shared cache) while the next one is read ahead, four ranges of
  // labels per thread, the stretches in row order.
  const int groups = std::max(1, std::min(k, threads > 1 ? 4 * threads : 1));
  const int span = (k + groups - 1) / groups;
  const std::int64_t stretch =
      std::max<std::int64_t>(1024, (std::int64_t(1) << 20) / std::max(p, 1));
  TeamUse use(pool, std::max(1, std::min(threads, groups)));
  Team &team = use.team();
  // each range of labels adds into cache lines of its own, from the zeros
  // of wss, copied back once per block
  const std::size_t pad = (static_cast<std::size_t>(span) + 7) / 8 * 8 + 8;
  std::vector<double> acc(pad * groups);
  for (int b = 0; b < nblocks; b++) {
    const BlockData &d = blocks[b];
    const std::int64_t n = d.n;
    const double *wb = w[b];
    double *out = wss + static_cast<std::int64_t>(b) * k;
    for (int u = 0; u < groups; u++)
      for (int l = u * span; l < std::min(k, (u + 1) * span); l++)
        acc[u * pad + (l - u * span)] = out[l];
    for (std::int64_t s0 = 0; s0 < n; s0 += stretch) {
      const std::int64_t s1 = std::min(n, s0 + stretch);
      const std::int64_t n1 = std::min(n, s1 + stretch);
      const int ahead = n1 > s1 && team.size() > 1 ? team.size() : 0;
      bool done = team.run(
          ahead + groups,
          [&](int task, int) {
            if (task < ahead) {
              const std::int64_t len = (n1 - s1 + ahead - 1) / ahead,
                                 r0 = s1 + task * len,
                                 r1 = std::min(n1, r0 + len);
              double touched = 0.0;
              for (int c = 0; c < p; c++)
                for (std::int64_t i = r0; i < r1; i += 8)
                  touched += d.x[i + c * n];
              for (std::int64_t i = r0; i < r1; i += 8)
                touched += wb[i];
              sink_ = touched;
              return;
            }
            const int u = task - ahead;
            const int l0 = u * span, l1 = std::min(k, l0 + span);
            const unsigned width = static_cast<unsigned>(std::max(0, l1 - l0));
            double *a = acc.data() + u * pad - l0;
            for (std::int64_t i = s0; i < s1; i++) {
              const unsigned g = label_index(d.cl[i]);
              if (g - static_cast<unsigned>(l0) >= width)
                continue;
              // the row's weighted terms added one by one to its cluster's
              // sum, in a register (the same additions as into a[g])
              const double wi = wb[i];
              double t = a[g];
              for (int c = 0; c < p; c++) {
                double e = d.x[i + c * n] -
                           centers[g + static_cast<std::int64_t>(c) * k];
                t += wi * (e * e);
              }
              a[g] = t;
            }
          },
          poll);
      if (!done)
        return false;
    }
    for (int u = 0; u < groups; u++)
      for (int l = u * span; l < std::min(k, (u + 1) * span); l++)
        out[l] = acc[u * pad + (l - u * span)];
  }
  return true;
}

void combine_weighted_means(const double *means, const int *sizes,
                            const double *weights, int nblocks, int k, int p,
                            const double *previous, double *centers,
                            int *total_size, double *total_weight) {
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  for (int l = 0; l < k; l++) {
    int size = 0, holders = 0, holder = 0;
    double weight = 0.0;
    for (int b = 0; b < nblocks; b++) {
      const std::int64_t e = static_cast<std::int64_t>(b) * k + l;
      size += sizes[e];
      weight += weights[e];
      if (weights[e] > 0) {
        holders++;
        holder = b;
      }
    }
    total_size[l] = size;
    total_weight[l] = weight;
    for (int c = 0; c < p; c++) {
      const std::int64_t e = l + static_cast<std::int64_t>(c) * k;
      if (holders == 0) {
        centers[e] = previous[e];
      } else if (holders == 1) {
        // the block's mean as it is, as for counted means
        centers[e] = means[holder * m + e];
      } else {
        double a = 0.0;
        for (int b = 0; b < nblocks; b++) {
          const double wb = weights[static_cast<std::int64_t>(b) * k + l];
          if (wb > 0)
            a += means[b * m + e] * wb;
        }
        centers[e] = a / weight;
      }
    }
  }
}

namespace {

template <class Acc>
double squares_about_w(const double *x, const double *w, int n, int p,
                       const double *center) {
  Acc s = 0.0;
  for (int c = 0; c < p; c++) {
    const double *col = x + c * static_cast<index_t>(n);
    for (index_t i = 0; i < n; i++) {
      double d = col[i] - center[c];
      double term = w[i] * (d * d);
      s += term;
    }
  }
  if (s > DBL_MAX)
    return HUGE_VAL;
  return static_cast<double>(s);
}

template <class Acc>
double colsums_w(const double *x, const double *w, int n, int p, double *sums,
                 bool mean) {
  Acc t = 0.0;
  for (index_t i = 0; i < n; i++)
    t += w[i];
  for (int c = 0; c < p; c++) {
    const double *col = x + c * static_cast<index_t>(n);
    Acc s = 0.0;
    for (index_t i = 0; i < n; i++) {
      double term = col[i] * w[i];
      s += term;
    }
    // as colMeans(): divided in the accumulator
    if (mean)
      s /= t;
    sums[c] = static_cast<double>(s);
  }
  return static_cast<double>(t);
}

} // namespace

double weighted_squares_about(const double *x, const double *w, int n, int p,
                              const double *center, bool wide) {
  return wide ? squares_about_w<long double>(x, w, n, p, center)
              : squares_about_w<double>(x, w, n, p, center);
}

double weighted_colsums(const double *x, const double *w, int n, int p,
                        double *sums, bool mean, bool wide) {
  return wide ? colsums_w<long double>(x, w, n, p, sums, mean)
              : colsums_w<double>(x, w, n, p, sums, mean);
}

} // namespace blockmeans
