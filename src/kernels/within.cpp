// The within-cluster sums of squares of blocks, on a team of threads:
// blocks_wss() (threads.h) and weighted_blocks_wss() (weighted.h).
//
// Each cluster's sum is one chain of additions, as within_ss_by_term()
// adds it: the block's rows of the cluster in row order, within a row the
// columns in order, each term (x[i, c] - m[g, c])^2 (times w[i] with
// weights) added on its own. No chain is ever split, so the sums are the
// same for every number of threads and either way below.
//
// In order: a block's rows taken in order by one thread, four rows side
// by side whenever their labels differ, so that four chains overlap (one
// chain alone waits for each addition); several blocks run side by side.
//
// Regrouped, for one large block on many threads: a cluster's rows are
// spread over the whole block, so a thread that adds one cluster would
// read nearly every cache line of the data. Instead the rows are regrouped
// in stretches that fit the shared cache: pieces of a stretch are copied in
// parallel (each by one thread, reading its own rows once) to a buffer
// where each cluster's rows of the stretch lie together, in row order, each
// row's values contiguous; then ranges of clusters are added from the
// buffer, several clusters per thread side by side. One run of the team
// adds stretch j - 1, copies stretch j (two buffers) and counts the labels
// of stretch j + 1.
#include "exact_fp.h"

#include "threads.h"
#include "weighted.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "kernels.h"

#if defined(__GNUC__) || defined(__clang__)
#define BLOCKMEANS_WITHIN_PREFETCH(p) __builtin_prefetch(p)
#else
#define BLOCKMEANS_WITHIN_PREFETCH(p) ((void)0)
#endif

namespace blockmeans {

namespace {

// Rows read ahead of the one copied (8 cache lines of every column).
const int ahead = 64;

// The labels of 1..k as 0..k-1, and every other label (NA included) as k or
// more, with no overflow.
inline unsigned label_index(int label) {
  return static_cast<unsigned>(label) - 1u;
}

// A piece: rows r0 .. r1 - 1 of block b, the unit of the counts and copies.
struct Piece {
  int b;
  int r0, r1;
};

// A stretch: pieces p0 .. p1 - 1, all of one block.
struct Stretch {
  int p0, p1;
};

// Clusters added side by side in one task: enough independent chains to
// keep the adder busy while each waits for its previous addition.
const int lanes = 4;

// Adds the rows of clusters l0 .. l1 - 1 of a stretch from buf (q values per
// row: the p values, then the weight with Weighted) to acc, each cluster's
// rows in order. Cluster g's rows are rows start[g] .. start[g + 1] - 1 of
// buf; ct holds the centers by row (g * p + c); zero is a row of q zeros,
// read by the lanes that have no cluster left (their sums are dropped).
template <bool Weighted>
void add_clusters(const double *buf, int q, int p, const std::int64_t *start,
                  int l0, int l1, const double *ct, const double *zero,
                  double *acc) {
  const double *r[lanes], *m[lanes];
  std::int64_t left[lanes], step[lanes];
  double a[lanes];
  int g[lanes];
  int next = l0;
  // lane s takes the next cluster with rows in the stretch, or idles
  auto fill = [&](int s) {
    while (next < l1 && start[next + 1] == start[next])
      next++;
    if (next < l1) {
      g[s] = next;
      r[s] = buf + start[next] * q;
      m[s] = ct + static_cast<std::int64_t>(next) * p;
      left[s] = start[next + 1] - start[next];
      step[s] = q;
      a[s] = acc[next];
      next++;
    } else {
      g[s] = -1;
      r[s] = m[s] = zero;
      left[s] = std::numeric_limits<std::int64_t>::max();
      step[s] = 0;
      a[s] = 0.0;
    }
  };
  for (int s = 0; s < lanes; s++)
    fill(s);
  for (;;) {
    std::int64_t rows = std::numeric_limits<std::int64_t>::max();
    int busy = 0, last = 0;
    for (int s = 0; s < lanes; s++)
      if (g[s] >= 0) {
        rows = std::min(rows, left[s]);
        busy++;
        last = s;
      }
    if (busy == 0)
      return;
    if (busy == 1) {
      // the last cluster alone
      const double *x = r[last], *c = m[last];
      double t = a[last];
      for (std::int64_t i = 0; i < left[last]; i++, x += q)
        for (int j = 0; j < p; j++) {
          const double e = x[j] - c[j];
          if (Weighted)
            t += x[p] * (e * e);
          else
            t += e * e;
        }
      acc[g[last]] = t;
      return;
    }
    // every busy lane's next `rows` rows, the lanes side by side
    double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    const double *x0 = r[0], *x1 = r[1], *x2 = r[2], *x3 = r[3];
    const double *c0 = m[0], *c1 = m[1], *c2 = m[2], *c3 = m[3];
    for (std::int64_t i = 0; i < rows; i++) {
      for (int j = 0; j < p; j++) {
        const double e0 = x0[j] - c0[j], e1 = x1[j] - c1[j], e2 = x2[j] - c2[j],
                     e3 = x3[j] - c3[j];
        if (Weighted) {
          a0 += x0[p] * (e0 * e0);
          a1 += x1[p] * (e1 * e1);
          a2 += x2[p] * (e2 * e2);
          a3 += x3[p] * (e3 * e3);
        } else {
          a0 += e0 * e0;
          a1 += e1 * e1;
          a2 += e2 * e2;
          a3 += e3 * e3;
        }
      }
      x0 += step[0];
      x1 += step[1];
      x2 += step[2];
      x3 += step[3];
    }
    a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3;
    r[0] = x0, r[1] = x1, r[2] = x2, r[3] = x3;
    for (int s = 0; s < lanes; s++) {
      if (g[s] < 0)
        continue;
      left[s] -= rows;
      if (left[s] == 0) {
        acc[g[s]] = a[s];
        fill(s);
      }
    }
  }
}

// One block's sums with no regrouping: the rows in order, four at a time
// when their labels differ (their chains are then independent and overlap),
// else one by one; ct holds the centers by row (g * p + c). Every 1024 rows
// it asks poller (when given: on the calling thread only) and quit (set by
// whichever stops first); false when it stopped.
template <bool Weighted>
bool block_in_order(const BlockData &d, const double *wb, int p,
                    const double *ct, int k, double *acc, Poller *poller,
                    std::atomic<bool> &quit) {
  const std::int64_t n = d.n;
  const double *x = d.x;
  const int *cl = d.cl;
  const unsigned K = static_cast<unsigned>(k);
  // row i alone into its cluster's sum
  auto one = [&](std::int64_t i) {
    const unsigned g = label_index(cl[i]);
    if (g >= K)
      return;
    const double *m = ct + static_cast<std::int64_t>(g) * p;
    double a = acc[g];
    for (int c = 0; c < p; c++) {
      const double e = x[i + c * n] - m[c];
      if (Weighted)
        a += wb[i] * (e * e);
      else
        a += e * e;
    }
    acc[g] = a;
  };
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if ((i & 1023) == 0) {
      if (quit.load(std::memory_order_relaxed))
        return false;
      if (poller && poller->stop_after(1024)) {
        quit.store(true, std::memory_order_relaxed);
        return false;
      }
    }
    // the columns of the rows further on are asked for ahead: the reads
    // of p columns at once would otherwise wait for memory line by line
    if ((i & 7) == 0 && i + ahead < n)
      for (int c = 0; c < p; c++)
        BLOCKMEANS_WITHIN_PREFETCH(x + i + ahead + c * n);
    const unsigned g0 = label_index(cl[i]), g1 = label_index(cl[i + 1]),
                   g2 = label_index(cl[i + 2]), g3 = label_index(cl[i + 3]);
    if (g0 >= K || g1 >= K || g2 >= K || g3 >= K || g0 == g1 || g0 == g2 ||
        g0 == g3 || g1 == g2 || g1 == g3 || g2 == g3) {
      one(i);
      one(i + 1);
      one(i + 2);
      one(i + 3);
      continue;
    }
    const double *m0 = ct + static_cast<std::int64_t>(g0) * p,
                 *m1 = ct + static_cast<std::int64_t>(g1) * p,
                 *m2 = ct + static_cast<std::int64_t>(g2) * p,
                 *m3 = ct + static_cast<std::int64_t>(g3) * p;
    double a0 = acc[g0], a1 = acc[g1], a2 = acc[g2], a3 = acc[g3];
    const double *x0 = x + i;
    for (int c = 0; c < p; c++, x0 += n) {
      const double e0 = x0[0] - m0[c], e1 = x0[1] - m1[c], e2 = x0[2] - m2[c],
                   e3 = x0[3] - m3[c];
      if (Weighted) {
        a0 += wb[i] * (e0 * e0);
        a1 += wb[i + 1] * (e1 * e1);
        a2 += wb[i + 2] * (e2 * e2);
        a3 += wb[i + 3] * (e3 * e3);
      } else {
        a0 += e0 * e0;
        a1 += e1 * e1;
        a2 += e2 * e2;
        a3 += e3 * e3;
      }
    }
    acc[g0] = a0;
    acc[g1] = a1;
    acc[g2] = a2;
    acc[g3] = a3;
  }
  for (; i < n; i++)
    one(i);
  return true;
}

template <bool Weighted>
bool within_sums(const BlockData *blocks, const double *const *w, int nblocks,
                 int p, const double *centers, int k, double *wss, int threads,
                 const Poll &poll, Team *pool) {
  const int q = p + (Weighted ? 1 : 0);
  TeamUse use(pool, std::max(1, threads));
  Team &team = use.team();
  const int T = team.size();
  // the centers by row: a cluster's p values side by side
  std::vector<double> ct(static_cast<std::size_t>(k) * p);
  for (int g = 0; g < k; g++)
    for (int c = 0; c < p; c++)
      ct[static_cast<std::size_t>(g) * p + c] =
          centers[g + static_cast<std::int64_t>(c) * k];
  // The regrouping copies every value once, which costs about what the
  // in-order sums do per value: measured, it pays only on six or more
  // threads with rows of 40 values or more, and only for one block with
  // most of the rows. Otherwise each block is taken in order on one thread,
  // several blocks side by side.
  std::int64_t total = 0, largest = 0;
  for (int b = 0; b < nblocks; b++) {
    total += blocks[b].n;
    largest = std::max<std::int64_t>(largest, blocks[b].n);
  }
  if (T < 6 || p < 40 || 2 * largest <= total) {
    Poller poller(&poll, p);
    std::atomic<bool> quit{false};
    auto block = [&](int b, int thread) {
      block_in_order<Weighted>(blocks[b], Weighted ? w[b] : nullptr, p,
                               ct.data(), k,
                               wss + static_cast<std::int64_t>(b) * k,
                               thread == 0 ? &poller : nullptr, quit);
    };
    if (T == 1 || nblocks == 1) {
      for (int b = 0; b < nblocks && !quit.load(); b++)
        block(b, 0);
    } else if (!team.run(nblocks, block, poll)) {
      return false;
    }
    return !quit.load();
  }
  // Stretches whose buffer holds about 2 MB of rows (two of them and the
  // data being read stay in the shared cache), two pieces per thread, of
  // at least k rows (so that the counts, k per piece, take no more room
  // than the labels).
  const std::int64_t row_bytes = 8 * static_cast<std::int64_t>(q);
  std::int64_t stretch_rows =
      std::max<std::int64_t>(256, (std::int64_t(2) << 20) / row_bytes);
  std::int64_t piece_rows = std::max<std::int64_t>(
      std::max<std::int64_t>(k, 64), stretch_rows / (2 * T));
  const int per =
      static_cast<int>(std::max<std::int64_t>(1, stretch_rows / piece_rows));
  stretch_rows = piece_rows * per;

  std::vector<Piece> pieces;
  std::vector<Stretch> stretches;
  for (int b = 0; b < nblocks; b++) {
    const int n = blocks[b].n;
    for (std::int64_t r0 = 0; r0 < n; r0 += stretch_rows) {
      const std::int64_t r1 = std::min<std::int64_t>(n, r0 + stretch_rows);
      const int first = static_cast<int>(pieces.size());
      for (std::int64_t s0 = r0; s0 < r1; s0 += piece_rows)
        pieces.push_back({b, static_cast<int>(s0),
                          static_cast<int>(std::min(r1, s0 + piece_rows))});
      stretches.push_back({first, static_cast<int>(pieces.size())});
    }
  }
  const int P = static_cast<int>(pieces.size());
  const int S = static_cast<int>(stretches.size());
  if (S == 0)
    return true;

  // the rows of each label in each piece (then, once the stretch is laid
  // out, where the piece's rows of each label go in the buffer); every
  // thread counts and places into a line of its own, then copies out
  std::vector<std::int64_t> at(static_cast<std::size_t>(P) * k);
  const std::size_t kpad = (static_cast<std::size_t>(k) + 7) / 8 * 8 + 8;
  std::vector<std::int64_t> own(kpad * T);
  auto count = [&](int t, int thread) {
    const Piece &u = pieces[t];
    const int *cl = blocks[u.b].cl;
    std::int64_t *c = own.data() + thread * kpad;
    std::fill(c, c + k, 0);
    for (int i = u.r0; i < u.r1; i++) {
      const unsigned g = label_index(cl[i]);
      if (g < static_cast<unsigned>(k))
        c[g]++;
    }
    std::copy(c, c + k, at.data() + static_cast<std::size_t>(t) * k);
  };
  // each row's values to its label's next row of the buffer, row by row
  // (the buffer is written in order); the columns of the rows further on
  // are asked for ahead, or the reads of p columns at once would wait for
  // memory line by line
  auto place = [&](int t, int thread, double *into) {
    const Piece &u = pieces[t];
    const BlockData &d = blocks[u.b];
    const std::int64_t n = d.n;
    const double *wb = Weighted ? w[u.b] : nullptr;
    std::int64_t *pos = own.data() + thread * kpad;
    const std::int64_t *from = at.data() + static_cast<std::size_t>(t) * k;
    std::copy(from, from + k, pos);
    for (std::int64_t i = u.r0; i < std::min<std::int64_t>(u.r1, u.r0 + ahead);
         i += 8)
      for (int c = 0; c < p; c++)
        BLOCKMEANS_WITHIN_PREFETCH(d.x + i + c * n);
    for (int i = u.r0; i < u.r1; i++) {
      if ((i & 7) == 0 && i + ahead < n)
        for (int c = 0; c < p; c++)
          BLOCKMEANS_WITHIN_PREFETCH(d.x + i + ahead + c * n);
      const unsigned g = label_index(d.cl[i]);
      if (g >= static_cast<unsigned>(k))
        continue;
      double *row = into + pos[g]++ * q;
      for (int c = 0; c < p; c++)
        row[c] = d.x[i + c * n];
      if (Weighted)
        row[p] = wb[i];
    }
  };
  const int first = stretches[0].p1;
  if (!team.run(first, count, poll))
    return false;

  const std::vector<double> zero(std::max(q, 1), 0.0);
  std::vector<double> buf[2];
  for (auto &v : buf)
    v.resize(static_cast<std::size_t>(stretch_rows) * q);
  // per buffer: each label's first row (k + 1) and the ranges of labels
  // of the tasks that add it (about equal rows each)
  std::vector<std::int64_t> start[2];
  std::vector<int> cuts[2];
  for (auto &v : start)
    v.resize(static_cast<std::size_t>(k) + 1);
  // tasks of about equal rows: at least one per thread, and with many
  // clusters about `lanes` clusters each
  const int groups = std::min(k, std::max(T, (k + lanes - 1) / lanes));

  // stretch j's offsets, label starts and task ranges, into buffer j % 2
  auto lay_out = [&](int j) {
    const Stretch &s = stretches[j];
    std::int64_t *st = start[j & 1].data();
    std::int64_t base = 0;
    for (int g = 0; g < k; g++) {
      st[g] = base;
      for (int t = s.p0; t < s.p1; t++) {
        std::int64_t &c = at[static_cast<std::size_t>(t) * k + g];
        const std::int64_t rows = c;
        c = base;
        base += rows;
      }
    }
    st[k] = base;
    std::vector<int> &cut = cuts[j & 1];
    cut.assign(1, 0);
    for (int u = 1, g = 0; u < groups; u++) {
      const std::int64_t goal = base * u / groups;
      while (g < k && st[g + 1] <= goal)
        g++;
      if (g > cut.back() && g < k)
        cut.push_back(g);
    }
    cut.push_back(k);
  };

  lay_out(0);
  for (int j = 0; j <= S; j++) {
    // the sums of stretch j - 1, the copies of stretch j, the counts of
    // stretch j + 1
    const int sums = j > 0 ? static_cast<int>(cuts[(j - 1) & 1].size()) - 1 : 0;
    const int c0 = j < S ? stretches[j].p0 : 0;
    const int copies = j < S ? stretches[j].p1 - c0 : 0;
    const int n0 = j + 1 < S ? stretches[j + 1].p0 : 0;
    const int counts = j + 1 < S ? stretches[j + 1].p1 - n0 : 0;
    double *into = buf[j & 1].data();
    const double *from = buf[(j + 1) & 1].data();
    const std::int64_t *st = start[(j + 1) & 1].data();
    const int *cut = cuts[(j + 1) & 1].data();
    const int b_prev = j > 0 ? pieces[stretches[j - 1].p0].b : 0;
    double *acc = wss + static_cast<std::int64_t>(b_prev) * k;
    bool done = team.run(
        sums + copies + counts,
        [&](int t, int thread) {
          if (t < sums)
            add_clusters<Weighted>(from, q, p, st, cut[t], cut[t + 1],
                                   ct.data(), zero.data(), acc);
          else if (t < sums + copies)
            place(c0 + t - sums, thread, into);
          else
            count(n0 + t - sums - copies, thread);
        },
        poll);
    if (!done)
      return false;
    if (j + 1 < S)
      lay_out(j + 1);
  }
  return true;
}

} // namespace

bool blocks_wss(const BlockData *blocks, int nblocks, int p,
                const double *centers, int k, double *wss, int threads,
                const Poll &poll, Team *pool) {
  return within_sums<false>(blocks, nullptr, nblocks, p, centers, k, wss,
                            threads, poll, pool);
}

bool weighted_blocks_wss(const BlockData *blocks, const double *const *w,
                         int nblocks, int p, const double *centers, int k,
                         double *wss, int threads, const Poll &poll,
                         Team *pool) {
  return within_sums<true>(blocks, w, nblocks, p, centers, k, wss, threads,
                           poll, pool);
}

} // namespace blockmeans
