// The weighted passes and sums of weighted.h. The assignment is that of
// blocks_pass() (the same row kernels, ranges and bounds); only the update
// and the sums differ, so the unweighted passes keep their own code.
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

// Rows per labelling task, as blocks_pass() takes them (threads.cpp): about
// 2^24 distance terms, a multiple of 256 between 256 and 65536, and small
// enough for 16 tasks per thread.
int task_rows(std::int64_t n, int p, int k, int threads) {
  std::int64_t work =
      static_cast<std::int64_t>(std::max(p, 1)) * std::max(k, 1);
  std::int64_t rows = (std::int64_t(1) << 24) / work;
  if (threads > 1)
    rows = std::min(rows, (n + 16 * threads - 1) / (16 * threads));
  rows = std::min<std::int64_t>(std::max<std::int64_t>(rows, 256), 65536);
  return static_cast<int>((rows + 255) / 256 * 256);
}

int task_count(int n, int rows) {
  return static_cast<int>((static_cast<std::int64_t>(n) + rows - 1) / rows);
}

inline unsigned label_index(int label) {
  return static_cast<unsigned>(label) - 1u;
}

// Adds rows b0 .. b1 - 1 of a block to its weighted sums (row-major k x p),
// weights and counts, row by row: over consecutive ranges from row 0 every
// sum takes its rows in row order.
void add_weighted_range(const BlockData &d, const double *w, int p, int k,
                        int b0, int b1, double *sums, double *weight,
                        int *count) {
  const unsigned uk = static_cast<unsigned>(k);
  const std::int64_t n = d.n;
  for (int i = b0; i < b1; i++) {
    const unsigned g = label_index(d.cl[i]);
    if (g >= uk)
      continue;
    const double wi = w[i];
    weight[g] += wi;
    count[g] += 1;
    double *s = sums + static_cast<std::int64_t>(g) * p;
    const double *xi = d.x + i;
    for (int c = 0; c < p; c++)
      s[c] += wi * xi[c * n];
  }
}

} // namespace

bool weighted_blocks_pass(const BlockData *blocks, const double *const *w,
                          int nblocks, int p, const double *centers, int k,
                          const double *previous, bool bounded, int na_label,
                          int threads, const Poll &poll,
                          const WeightedResult &out, Team *pool) {
  const RowKernels &kern = row_kernels();
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  const int B = nblocks;
  std::int64_t N = 0;
  for (int b = 0; b < B; b++)
    N += blocks[b].n;

  std::vector<double> cn(k, 0.0);
  kern.center_norms(centers, k, p, cn.data());
  std::vector<double> drift, other;
  const double *dp = nullptr, *op = nullptr;
  if (bounded && previous) {
    drift.resize(k);
    other.resize(k);
    if (center_drift(previous, centers, k, p, drift.data(), other.data())) {
      dp = drift.data();
      op = other.data();
    }
  }

  const int rows = task_rows(N, p, k, threads);
  std::vector<int> first(B + 1, 0);
  for (int b = 0; b < B; b++)
    first[b + 1] = first[b] + task_count(blocks[b].n, rows);
  const int tasks = first[B];
  std::vector<int> owner(tasks);
  for (int b = 0; b < B; b++)
    std::fill(owner.begin() + first[b], owner.begin() + first[b + 1], b);

  const std::int64_t work =
      std::max<std::int64_t>(tasks, static_cast<std::int64_t>(B) * p);
  TeamUse use(pool, static_cast<int>(std::max<std::int64_t>(
                        1, std::min<std::int64_t>(threads, work))));
  Team &team = use.team();
  const int T = team.size();
  // one thread: each range's weighted sums are taken while its rows are in
  // the cache, the ranges in row order
  const bool fused = T == 1;
  // rows of about 128 KB of the block per piece of the fused pass
  const int fused_rows = static_cast<int>(
      std::max<std::int64_t>(256, (std::int64_t(1) << 14) / std::max(p, 1)));
  std::vector<double> sums(fused ? B * m : 0, 0.0);
  std::fill(out.sizes, out.sizes + static_cast<std::int64_t>(B) * k, 0);
  std::fill(out.weights, out.weights + static_cast<std::int64_t>(B) * k, 0.0);
  const std::size_t per_thread = bounded ? prune_scratch(p) : 0;
  std::vector<double> scratch(per_thread * T);
  std::vector<double> buf(bounded ? 0
                                  : static_cast<std::size_t>(T) * row_buffer);
  std::vector<int> old_labels(static_cast<std::size_t>(T) * rows);
  std::vector<std::int64_t> task_changed(tasks, 0);
  std::vector<PruneCounts> task_counts(tasks, PruneCounts());

  auto label_range = [&](int t, int thread) {
    const int b = owner[t];
    const BlockData &d = blocks[b];
    const int b0 = (t - first[b]) * rows,
              b1 = static_cast<int>(std::min<std::int64_t>(
                  d.n, static_cast<std::int64_t>(b0) + rows));
    int *old = old_labels.data() + static_cast<std::size_t>(thread) * rows;
    std::copy(d.cl + b0, d.cl + b1, old);
    // one thread: labels and sums a piece at a time, so that the sums read
    // rows still in the cache (each row's label is the same in any piece)
    const int piece = fused ? fused_rows : rows;
    for (int c0 = b0; c0 < b1; c0 += piece) {
      const int c1 = std::min(b1, c0 + piece);
      if (bounded)
        prune_assign(d.x, d.n, p, centers, k, dp, op, d.cl, d.bounds, na_label,
                     c0, c1, scratch.data() + thread * per_thread,
                     &task_counts[t]);
      else
        kern.lloyd(d.x, d.n, p, d.norms, centers, k, cn.data(), d.cl, na_label,
                   nullptr, nullptr, c0, c1,
                   buf.data() + static_cast<std::size_t>(thread) * row_buffer);
      if (fused)
        add_weighted_range(d, w[b], p, k, c0, c1, sums.data() + b * m,
                           out.weights + static_cast<std::int64_t>(b) * k,
                           out.sizes + static_cast<std::int64_t>(b) * k);
    }
    std::int64_t changed = 0;
    for (int i = b0; i < b1; i++)
      changed += d.cl[i] != old[i - b0];
    task_changed[t] = changed;
  };
  if (!team.run(tasks, label_range, poll))
    return false;

  for (int b = 0; b < B; b++) {
    std::int64_t changed = 0;
    double tightened = 0, scanned = 0;
    for (int t = first[b]; t < first[b + 1]; t++) {
      changed += task_changed[t];
      tightened += static_cast<double>(task_counts[t].tightened);
      scanned += static_cast<double>(task_counts[t].scanned);
    }
    out.changed[b] = changed;
    out.tightened[b] = tightened;
    out.scanned[b] = bounded ? scanned : blocks[b].n;
  }

  if (fused) {
    for (int b = 0; b < B; b++) {
      const double *sb = sums.data() + b * m;
      const double *wb = out.weights + static_cast<std::int64_t>(b) * k;
      double *mb = out.means + b * m;
      for (int c = 0; c < p; c++)
        for (int l = 0; l < k; l++)
          mb[l + static_cast<std::int64_t>(c) * k] =
              wb[l] > 0 ? sb[static_cast<std::int64_t>(l) * p + c] / wb[l]
                        : std::numeric_limits<double>::quiet_NaN();
    }
    return true;
  }

  // The update, as blocks_pass() splits it: every block's columns up to 4
  // at a time (or, with fewer columns than the block's share of threads, a
  // column's labels a range at a time), each task over its block's rows in
  // order. Every task adds up the weights of its labels itself (in row
  // order, so each gets the same bits) to divide by them, and the tasks of
  // the first columns keep them with the counts.
  const int share = std::max(1, (T + B - 1) / B);
  const int groups =
      p < share ? std::max(1, std::min(k, (share + p - 1) / p)) : 1;
  const int span = (k + groups - 1) / groups;
  const int C = std::max(1, std::min(4, p / share));
  const int per_block = (p + C - 1) / C * groups;
  const std::size_t kpad = (static_cast<std::size_t>(k) + 15) / 16 * 16 + 16;
  std::vector<double> acc(static_cast<std::size_t>(T) * 5 * kpad);
  std::vector<int> counted(static_cast<std::size_t>(T) * kpad);
  auto add_columns = [&](int u, int thread) {
    const int b = u / per_block, r = u % per_block;
    const BlockData &d = blocks[b];
    const int c = (r / groups) * C, q1 = std::min(C, p - c),
              l0 = (r % groups) * span, l1 = std::min(k, l0 + span);
    if (l0 >= l1)
      return;
    const int n = d.n;
    const int *cl = d.cl;
    const double *wb = w[b];
    double *s[4];
    const double *xc[4];
    double *W = acc.data() + (static_cast<std::size_t>(thread) * 5 + 4) * kpad;
    int *cnt = counted.data() + thread * kpad;
    for (int l = l0; l < l1; l++) {
      W[l] = 0.0;
      cnt[l] = 0;
    }
    for (int q = 0; q < q1; q++) {
      s[q] = acc.data() + (static_cast<std::size_t>(thread) * 5 + q) * kpad;
      xc[q] = d.x + static_cast<std::int64_t>(c + q) * n;
      for (int l = l0; l < l1; l++)
        s[q][l] = 0.0;
    }
    const unsigned width = static_cast<unsigned>(l1 - l0);
    if (q1 == 4) {
      for (int i = 0; i < n; i++) {
        const unsigned g = label_index(cl[i]);
        if (g - static_cast<unsigned>(l0) < width) {
          const double wi = wb[i];
          W[g] += wi;
          cnt[g] += 1;
          s[0][g] += wi * xc[0][i];
          s[1][g] += wi * xc[1][i];
          s[2][g] += wi * xc[2][i];
          s[3][g] += wi * xc[3][i];
        }
      }
    } else {
      for (int i = 0; i < n; i++) {
        const unsigned g = label_index(cl[i]);
        if (g - static_cast<unsigned>(l0) < width) {
          const double wi = wb[i];
          W[g] += wi;
          cnt[g] += 1;
          for (int q = 0; q < q1; q++)
            s[q][g] += wi * xc[q][i];
        }
      }
    }
    double *mb = out.means + b * m;
    for (int q = 0; q < q1; q++) {
      double *mc = mb + static_cast<std::int64_t>(c + q) * k;
      for (int l = l0; l < l1; l++)
        mc[l] = W[l] > 0 ? s[q][l] / W[l]
                         : std::numeric_limits<double>::quiet_NaN();
    }
    if (c == 0) {
      const std::int64_t o = static_cast<std::int64_t>(b) * k;
      std::copy(W + l0, W + l1, out.weights + o + l0);
      std::copy(cnt + l0, cnt + l1, out.sizes + o + l0);
    }
  };
  return team.run(B * per_block, add_columns, poll);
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
