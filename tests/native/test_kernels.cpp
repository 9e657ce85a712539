// Every path of the kernels that this processor can run, against the
// literal loops of reference.h, bit for bit, on random blocks of many
// shapes: ragged row tails, ties (integer-valued data, repeated centers),
// NaN/Inf rows, NaN centers, overflowing distances, wrong norms, labels
// outside 1..k, one vector used as both labels and counts, and x used as
// its own centers. With the rows' true norms the pass must give the plain
// argmin, also on near ties at large norms where the norms' rounding
// matters. The sums in stats' order (one portable path) too.
//
// The inputs come from a seeded generator that gives the same numbers on
// every platform and standard library, and each path's outputs are also
// summed up in digests (one per kind of output, over the bit patterns), so
// that builds for different compilers and processors can be compared with
// each other (tools/cross-platform.sh); the plain loops get digests too.
//
// Every array a path is given ends where an inaccessible page begins (on
// POSIX systems), so that a read or write past its end crashes the test.
//
// Built and run by run.sh; prints the first mismatches and exits non-zero
// when there is any.
#include "../../src/kernels/exact_fp.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../src/kernels/kernels.h"
#include "../../src/kernels/threads.h"
#include "../../src/kernels/weighted.h"
#include "reference.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define FENCED 1
#endif

namespace {

using blockmeans::Poll;
typedef void (*ref_lloyd_fn)(const double *, int, int, const double *, double *,
                             int, double *, int *, int *, int);

// Every instruction set's table, and the one the entry points use (named
// "dispatch"): the paths this build holds that the processor cannot run
// are named as skipped.
struct Path {
  const char *name;
  const blockmeans::KernelPaths *k;
};

std::vector<Path> runnable_paths() {
  std::vector<Path> paths;
  const blockmeans::KernelPaths *t[8];
  const int m = blockmeans::runnable_kernel_paths(t, 8);
  // the plain path first: its outputs are checked against the loops'
  // digests
  for (int i = m - 1; i >= 0; i--)
    paths.push_back({t[i]->name, t[i]});
  paths.push_back({"dispatch", &blockmeans::kernel_paths()});
  return paths;
}

// mt19937_64 gives the same sequence everywhere; the standard's
// distributions do not (their algorithms are the library's own), so the
// numbers are made from its raw output here.
std::mt19937_64 rng(20261222);

double unif(double a, double b) {
  return a + (b - a) * (static_cast<double>(rng() >> 11) * 0x1p-53);
}
int pick(int m) { return static_cast<int>(rng() % static_cast<unsigned>(m)); }

// R's NA: a NaN with its own payload, to see payloads carried through
double r_na() {
  std::uint64_t bits = 0x7FF00000000007A2ULL;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

struct Case {
  int n, p, k;
  std::vector<double> x, centers, norms;
  // starting sums for row_norms; stray labels written over the pass's
  // labels (at these rows, these values) before within_ss
  std::vector<double> start;
  std::vector<int> stray_at, stray_to;
  // seeds the moves of the centers between bounded passes
  std::uint64_t moves;
  std::string what;
  bool true_norms = true;
};

// Random data of one kind, with injected special values.
Case make_case(int n, int p, int k) {
  Case cs;
  cs.n = n;
  cs.p = p;
  cs.k = k;
  cs.x.resize(static_cast<size_t>(n) * p);
  cs.centers.resize(static_cast<size_t>(k) * p);
  int kind = pick(4);
  static const char *kinds[] = {"uniform", "integer", "mixture", "huge"};
  cs.what = kinds[kind];
  std::vector<double> means(static_cast<size_t>(k) * p);
  for (auto &m : means)
    m = unif(-20, 20);
  for (int i = 0; i < n; i++) {
    int g = k > 0 ? pick(k) : 0;
    for (int c = 0; c < p; c++) {
      double &v = cs.x[i + static_cast<size_t>(c) * n];
      switch (kind) {
      case 0:
        v = unif(-1, 1);
        break;
      case 1:
        v = pick(4);
        break;
      case 2:
        v = means[g + static_cast<size_t>(c) * k] + unif(-1, 1);
        break;
      default:
        v = unif(-1, 1) * 1e160;
        break; // squares overflow
      }
    }
  }
  // centers: rows of x when there are any (ties with the data), else random
  for (int l = 0; l < k; l++) {
    int src = n > 0 ? pick(n) : -1;
    for (int c = 0; c < p; c++)
      cs.centers[l + static_cast<size_t>(c) * k] =
          src >= 0 ? cs.x[src + static_cast<size_t>(c) * n] : unif(-1, 1);
  }
  // a repeated center: equal distances, the lower number must win
  if (k > 1 && pick(3) == 0) {
    int a = pick(k), b = pick(k);
    for (int c = 0; c < p; c++)
      cs.centers[b + static_cast<size_t>(c) * k] =
          cs.centers[a + static_cast<size_t>(c) * k];
  }
  // special values in some rows and centers
  const double specials[] = {std::nan(""), r_na(), INFINITY, -INFINITY};
  if (n > 0 && p > 0 && pick(2) == 0)
    for (int r = 0, m = 1 + pick(4); r < m; r++) {
      // one draw per statement: the order in which the operands of an
      // expression are evaluated differs between compilers
      int i = pick(n);
      int c = pick(p);
      cs.x[i + static_cast<size_t>(c) * n] = specials[pick(4)];
    }
  if (k > 0 && p > 0 && pick(4) == 0) {
    int l = pick(k);
    bool whole = pick(2) == 0;
    for (int c = 0; c < p; c++)
      if (whole || c == 0)
        cs.centers[l + static_cast<size_t>(c) * k] = specials[pick(2)];
  }
  // norms: the true ones, or wrong ones that change the skips
  cs.norms.assign(n, 0.0);
  ref::row_norms(cs.x.data(), n, p, cs.norms.data());
  switch (pick(5)) {
  case 0:
    for (auto &v : cs.norms)
      v *= unif(0.5, 1.5);
    cs.what += ", scaled norms";
    cs.true_norms = false;
    break;
  case 1:
    for (auto &v : cs.norms)
      v = unif(0, 30);
    cs.what += ", random norms";
    cs.true_norms = false;
    break;
  case 2:
    if (n > 0) {
      int i = pick(n);
      cs.norms[i] = pick(2) ? std::nan("") : INFINITY;
    }
    cs.what += ", a NaN/Inf norm";
    cs.true_norms = false;
    break;
  default:
    break;
  }
  // negative starting sums give NaN when p == 0
  cs.start.resize(n);
  for (auto &v : cs.start)
    v = unif(p == 0 ? -1 : 0, 2);
  cs.moves = rng();
  if (n > 0 && pick(2) == 0)
    for (int r = 0; r < 3; r++) {
      cs.stray_at.push_back(pick(n));
      cs.stray_to.push_back(pick(3) == 0 ? 0 : (pick(2) ? k + 1 : -7));
    }
  return cs;
}

// m * 10^e for e in 0 .. 12 and m from [1, 10): exact powers, so that the
// numbers are the same everywhere
double decimal(double m, int e) {
  static const double tens[] = {1e0, 1e1, 1e2, 1e3,  1e4,  1e5, 1e6,
                                1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
  return m * tens[e];
}

// Near ties at large norms: a row b far from the origin, one center off b
// in a random direction and others straight towards or away from the
// origin, at squared distances within a relative 1e-13 .. 1e-3 of the
// first. A radial center's norm gap is nearly its whole distance, so the
// rounding of the norms decides whether a plain bound on them skips it.
// The other rows lie close to b.
Case near_tie_case(int p) {
  Case cs;
  cs.p = p;
  cs.n = 1 + pick(9);
  cs.k = 2 + pick(5);
  const int n = cs.n, k = cs.k;
  double m = unif(1, 10);
  double offset = decimal(m, 6 + pick(6));
  double delta = unif(0.5, 2);
  std::vector<double> b(p), dir(p);
  double bn = 0, dn = 0;
  for (int c = 0; c < p; c++) {
    b[c] = offset * unif(0.9, 1.1);
    dir[c] = unif(-1, 1);
    bn += b[c] * b[c];
    dn += dir[c] * dir[c];
  }
  bn = std::sqrt(bn);
  dn = std::sqrt(dn);
  cs.x.resize(static_cast<size_t>(n) * p);
  for (int i = 0; i < n; i++)
    for (int c = 0; c < p; c++)
      cs.x[i + static_cast<size_t>(c) * n] =
          b[c] + (i == 0 ? 0.0 : delta * unif(-1e-3, 1e-3));
  cs.centers.resize(static_cast<size_t>(k) * p);
  for (int l = 0; l < k; l++) {
    bool radial = l > 0 && pick(4) != 0;
    double sign = pick(2) ? 1 : -1;
    double em = unif(1, 10);
    double eps = sign * decimal(em, pick(10)) * 1e-13;
    double step = delta * std::sqrt(1 + (l > 0 ? eps : 0.0));
    double side = pick(2) ? 1 : -1;
    for (int c = 0; c < p; c++)
      cs.centers[l + static_cast<size_t>(c) * k] =
          b[c] + (radial ? side * step * b[c] / bn : step * dir[c] / dn);
  }
  cs.norms.assign(n, 0.0);
  ref::row_norms(cs.x.data(), n, p, cs.norms.data());
  cs.start.assign(n, 0.0);
  cs.what = "near ties";
  return cs;
}

// The reported failure: one row, two centers at squared distances
// 1.4080116024 and 1.4080115884; the second is nearer.
Case reported_case() {
  Case cs;
  cs.n = 1;
  cs.p = 2;
  cs.k = 2;
  cs.x = {100000001.27814656, 100000001.27814656};
  cs.centers = {100000002.46474321, 100000002.1171971, 100000001.27814656,
                100000002.1171971};
  cs.norms.assign(1, 0.0);
  ref::row_norms(cs.x.data(), 1, 2, cs.norms.data());
  cs.start.assign(1, 0.0);
  cs.what = "reported near tie";
  return cs;
}

// One digest per kind of output: FNV-1a over the bit patterns, every NaN
// read as one and the same NaN (see same() below).
// The threaded passes have kinds of their own: their digest covers other
// cases than the paths' do.
enum Kind {
  NORMS,
  LABELS,
  COUNTS,
  CENTERS,
  CENTER_NORMS,
  WSS,
  WSS_BY_TERM,
  SQUARES,
  T_NORMS,
  T_LABELS,
  T_COUNTS,
  T_CENTERS,
  T_WSS,
  SEED_D2,
  SEED_LABELS,
  KINDS
};
const char *kind_names[KINDS] = {"norms",
                                 "labels",
                                 "counts",
                                 "centers",
                                 "center-norms",
                                 "within-ss",
                                 "within-ss-by-term",
                                 "sum-squares",
                                 "threaded-norms",
                                 "threaded-labels",
                                 "threaded-counts",
                                 "threaded-centers",
                                 "threaded-within-ss",
                                 "seed-distances",
                                 "seed-labels"};

struct Digest {
  std::uint64_t h[KINDS];
  long values[KINDS];
  Digest() {
    for (int i = 0; i < KINDS; i++) {
      h[i] = 14695981039346656037ULL;
      values[i] = 0;
    }
  }
  void bytes(Kind kind, const unsigned char *b, size_t nb) {
    for (size_t i = 0; i < nb; i++)
      h[kind] = (h[kind] ^ b[i]) * 1099511628211ULL;
  }
  void add(Kind kind, const double *v, size_t n) {
    for (size_t i = 0; i < n; i++) {
      std::uint64_t bits;
      std::memcpy(&bits, v + i, sizeof bits);
      if (std::isnan(v[i]))
        bits = 0x7FF8000000000000ULL;
      unsigned char b[8];
      for (int j = 0; j < 8; j++)
        b[j] = static_cast<unsigned char>(bits >> (8 * j));
      bytes(kind, b, 8);
    }
    values[kind] += static_cast<long>(n);
  }
  void add(Kind kind, const int *v, size_t n) {
    for (size_t i = 0; i < n; i++) {
      std::uint32_t u = static_cast<std::uint32_t>(v[i]);
      unsigned char b[4];
      for (int j = 0; j < 4; j++)
        b[j] = static_cast<unsigned char>(u >> (8 * j));
      bytes(kind, b, 4);
    }
    values[kind] += static_cast<long>(n);
  }
};

// A copy of an array that ends where an inaccessible page begins (a plain
// copy where there is no mmap).
#ifdef FENCED
// Mappings (by size, guard page included) kept for the next array: mapping
// and unmapping every array took most of the time under emulation.
std::multimap<size_t, void *> &spare_maps() {
  static std::multimap<size_t, void *> spare;
  return spare;
}
#endif

template <class T> class Fenced {
public:
  Fenced(size_t n, T value) : n_(n) {
    alloc();
    for (size_t i = 0; i < n; i++)
      p_[i] = value;
  }
  explicit Fenced(const std::vector<T> &v) : n_(v.size()) {
    alloc();
    if (n_)
      std::memcpy(p_, v.data(), n_ * sizeof(T));
  }
  Fenced(const Fenced &) = delete;
  Fenced &operator=(const Fenced &) = delete;
  ~Fenced() {
#ifdef FENCED
    spare_maps().emplace(span_, map_);
#else
    delete[] p_;
#endif
  }
  T *data() { return p_; }
  T &operator[](size_t i) { return p_[i]; }

private:
  void alloc() {
#ifdef FENCED
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = n_ * sizeof(T),
                 body = (bytes + page - 1) / page * page;
    span_ = body + page;
    auto it = spare_maps().find(span_);
    if (it != spare_maps().end()) {
      map_ = it->second;
      spare_maps().erase(it);
    } else {
      map_ = mmap(0, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                  -1, 0);
      if (map_ == MAP_FAILED ||
          mprotect(static_cast<char *>(map_) + body, page, PROT_NONE) != 0) {
        std::perror("mmap");
        std::exit(2);
      }
    }
    p_ = reinterpret_cast<T *>(static_cast<char *>(map_) + body - bytes);
#else
    p_ = new T[n_ ? n_ : 1];
#endif
  }
  size_t n_;
  T *p_;
#ifdef FENCED
  void *map_;
  size_t span_;
#endif
};

// Same bits, element by element.
bool same(const int *a, const int *b, size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(int)) == 0;
}

// Same bits, element by element, except that a NaN matches any NaN: which
// of two NaN operands an addition passes on is left open by IEEE 754, and
// compilers swap the operands of additions freely (the reference's own
// loops do, too), so NaN payloads are not part of any result.
bool same(const double *a, const double *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (std::memcmp(a + i, b + i, sizeof(double)) != 0 &&
        !(std::isnan(a[i]) && std::isnan(b[i])))
      return false;
  return true;
}

int failures = 0;
long checks = 0;

void expect(bool ok, const char *path, const char *what, const Case &cs) {
  checks++;
  if (ok)
    return;
  if (failures++ < 20)
    std::printf("MISMATCH path %s, %s: n=%d p=%d k=%d (%s)\n", path, what, cs.n,
                cs.p, cs.k, cs.what.c_str());
}

// Checks one path on one case against the plain loops, adding the path's
// outputs to dg and, when rd is given, the loops' outputs to rd.
void check_case(const Path &path, const Case &cs, Digest &dg, Digest *rd) {
  const int n = cs.n, p = cs.p, k = cs.k;
  const int na = INT_MIN;
  const size_t m = static_cast<size_t>(k) * p;
  // the plain argmin with the true norms, else the loops with the bound's
  // skips
  ref_lloyd_fn want_pass =
      cs.true_norms ? ref::lloyd_pass : ref::lloyd_pass_bounded;

  // the path's own copies of the inputs, fenced
  Fenced<double> x(cs.x), norms(cs.norms), centers(cs.centers);

  std::vector<double> want = cs.start;
  Fenced<double> got(cs.start);
  ref::row_norms(cs.x.data(), n, p, want.data());
  path.k->row_norms(x.data(), n, p, got.data(), nullptr);
  expect(same(want.data(), got.data(), n), path.name, "row_norms", cs);
  dg.add(NORMS, got.data(), n);
  if (rd)
    rd->add(NORMS, want.data(), n);

  // the pass, on fresh copies; cl and nc start with garbage
  if (k > 0) {
    std::vector<double> wc = cs.centers, wcn(k, 0.0);
    std::vector<int> wcl(n, 77), wnc(k, -5);
    Fenced<double> gc(cs.centers), gcn(k, 0.0);
    Fenced<int> gcl(n, 77), gnc(k, -5);
    want_pass(cs.x.data(), n, p, cs.norms.data(), wc.data(), k, wcn.data(),
              wcl.data(), wnc.data(), na);
    path.k->lloyd_pass(x.data(), n, p, norms.data(), gc.data(), k, gcn.data(),
                       gcl.data(), gnc.data(), na, nullptr);
    expect(same(wcl.data(), gcl.data(), n), path.name, "lloyd_pass labels", cs);
    expect(same(wnc.data(), gnc.data(), k), path.name, "lloyd_pass counts", cs);
    expect(same(wc.data(), gc.data(), m), path.name, "lloyd_pass centers", cs);
    expect(same(wcn.data(), gcn.data(), k), path.name,
           "lloyd_pass center norms", cs);
    dg.add(LABELS, gcl.data(), n);
    dg.add(COUNTS, gnc.data(), k);
    dg.add(CENTERS, gc.data(), m);
    dg.add(CENTER_NORMS, gcn.data(), k);
    if (rd) {
      rd->add(LABELS, wcl.data(), n);
      rd->add(COUNTS, wnc.data(), k);
      rd->add(CENTERS, wc.data(), m);
      rd->add(CENTER_NORMS, wcn.data(), k);
    }

    // wss with the pass's labels (NA included) and with stray labels
    std::vector<int> labels = wcl;
    for (size_t r = 0; r < cs.stray_at.size(); r++)
      labels[cs.stray_at[r]] = cs.stray_to[r];
    std::vector<double> ww(k, 0.0);
    Fenced<double> gw(k, 0.0);
    Fenced<int> glabels(labels);
    ref::within_ss(cs.x.data(), n, p, cs.centers.data(), k, labels.data(),
                   ww.data());
    path.k->within_ss(x.data(), n, p, centers.data(), k, glabels.data(),
                      gw.data(), nullptr);
    expect(same(ww.data(), gw.data(), k), path.name, "within_ss", cs);
    dg.add(WSS, gw.data(), k);
    if (rd)
      rd->add(WSS, ww.data(), k);
  }

  // passes with bounds over a few moves of the centers (by a few units in
  // the last place, by nothing, to the means, or to other rows), each
  // against the literal argmin (the plain pass with NaN norms, which skip
  // nothing); the rows go in two ranges so that the sums carry over
  if (k > 0) {
    // the moves come from the case, so that every path (and every build)
    // sees the same ones
    std::mt19937_64 mv(cs.moves);
    auto draw = [&mv](int r) {
      return static_cast<int>(mv() % static_cast<unsigned>(r));
    };
    std::vector<double> nan_norms(n, std::nan("")), cur = cs.centers, old;
    Fenced<int> cl(n, na);
    Fenced<double> bounds(2 * static_cast<size_t>(n), 0.0),
        scratch(blockmeans::prune_scratch(p), 0.0);
    std::vector<double> drift(k), other(k);
    for (int step = 0; step < 6; step++) {
      const bool moved =
          step > 0 && blockmeans::center_drift(old.data(), cur.data(), k, p,
                                               drift.data(), other.data());
      Fenced<double> sums(m, 0.0), gcur(cur);
      Fenced<int> nc(k, 0);
      blockmeans::PruneCounts counts = {0, 0, 0, 0, 0};
      const int half = n / 2;
      for (int r = 0; r < 2; r++)
        path.k->prune_pass(x.data(), n, p, gcur.data(), k,
                           moved ? drift.data() : nullptr,
                           moved ? other.data() : nullptr, cl.data(),
                           bounds.data(), na, r ? half : 0, r ? n : half,
                           sums.data(), nc.data(), scratch.data(), &counts);
      std::vector<double> got(m), want = cur, wcn(k, 0.0);
      for (int c = 0; c < p; c++)
        for (int l = 0; l < k; l++)
          got[l + static_cast<size_t>(c) * k] =
              sums[static_cast<size_t>(l) * p + c] / nc[l];
      std::vector<int> wcl(n), wnc(k);
      ref::lloyd_pass(cs.x.data(), n, p, nan_norms.data(), want.data(), k,
                      wcn.data(), wcl.data(), wnc.data(), na);
      expect(same(wcl.data(), cl.data(), n) && same(wnc.data(), nc.data(), k) &&
                 same(want.data(), got.data(), m),
             path.name, "prune_pass", cs);
      dg.add(LABELS, cl.data(), n);
      dg.add(COUNTS, nc.data(), k);
      dg.add(CENTERS, got.data(), m);
      if (rd) {
        rd->add(LABELS, wcl.data(), n);
        rd->add(COUNTS, wnc.data(), k);
        rd->add(CENTERS, want.data(), m);
      }
      old = cur;
      const int move = draw(4);
      for (size_t e = 0; e < m; e++) {
        if (move == 0)
          cur[e] *= 1 + (draw(7) - 3) * std::ldexp(1.0, -53);
        else if (move == 1 && std::isfinite(want[e]))
          cur[e] = want[e];
        else if (move == 2 && n > 0)
          cur[e] = cs.x[draw(n) + (e / k) * n];
      }
    }
  }

  // one vector as labels and counts (n == k): labels are zeroed as counts
  // before the update reads them, so no row is counted
  if (n == k && k > 0) {
    std::vector<double> wc = cs.centers, wcn(k, 0.0);
    std::vector<int> wv(n, 3);
    Fenced<double> gc(cs.centers), gcn(k, 0.0);
    Fenced<int> gv(n, 3);
    want_pass(cs.x.data(), n, p, cs.norms.data(), wc.data(), k, wcn.data(),
              wv.data(), wv.data(), na);
    path.k->lloyd_pass(x.data(), n, p, norms.data(), gc.data(), k, gcn.data(),
                       gv.data(), gv.data(), na, nullptr);
    expect(same(wv.data(), gv.data(), n) && same(wc.data(), gc.data(), m),
           path.name, "lloyd_pass with cl == nc", cs);
    dg.add(LABELS, gv.data(), n);
    dg.add(CENTERS, gc.data(), m);
    if (rd) {
      rd->add(LABELS, wv.data(), n);
      rd->add(CENTERS, wc.data(), m);
    }

    // x as its own centers: the update zeroes x before it reads it
    std::vector<double> wx = cs.x, wcn2(k, 0.0);
    std::vector<int> wcl(n), wnc(k);
    Fenced<double> gx(cs.x), gcn2(k, 0.0);
    Fenced<int> gcl(n, 0), gnc(k, 0);
    want_pass(wx.data(), n, p, cs.norms.data(), wx.data(), k, wcn2.data(),
              wcl.data(), wnc.data(), na);
    path.k->lloyd_pass(gx.data(), n, p, norms.data(), gx.data(), k, gcn2.data(),
                       gcl.data(), gnc.data(), na, nullptr);
    expect(same(wx.data(), gx.data(), m) && same(wcl.data(), gcl.data(), n) &&
               same(wnc.data(), gnc.data(), k),
           path.name, "lloyd_pass with x == centers", cs);
    dg.add(CENTERS, gx.data(), m);
    dg.add(LABELS, gcl.data(), n);
    dg.add(COUNTS, gnc.data(), k);
    if (rd) {
      rd->add(CENTERS, wx.data(), m);
      rd->add(LABELS, wcl.data(), n);
      rd->add(COUNTS, wnc.data(), k);
    }
  }
}

// Random cut points 0 = c0 < c1 < ... = n, some ranges of one row.
std::vector<int> random_cuts(int n) {
  std::vector<int> cuts(1, 0);
  while (cuts.back() < n) {
    int step = pick(3) == 0 ? 1 : 1 + pick(std::max(1, n / 3));
    cuts.push_back(std::min(n, cuts.back() + step));
  }
  return cuts;
}

// A path's row-range kernels over random ranges of the block (the fused
// sums in order of the ranges), against the whole-block reference. The
// results do not depend on the ranges, so they go into the digests as
// check_case's do.
void check_row_kernels(const Path &path, const Case &cs, Digest &dg,
                       Digest *rd) {
  const int n = cs.n, p = cs.p, k = cs.k;
  if (k == 0)
    return;
  const int na = INT_MIN;
  const size_t m = static_cast<size_t>(k) * p;
  const std::vector<int> cuts = random_cuts(n);
  std::vector<double> buf(blockmeans::row_buffer);

  std::vector<double> want(n, 0.0), got(n, 0.0);
  ref::row_norms(cs.x.data(), n, p, want.data());
  for (size_t r = 0; r + 1 < cuts.size(); r++)
    path.k->rows.norms(cs.x.data(), n, p, got.data(), cuts[r], cuts[r + 1]);
  expect(same(want.data(), got.data(), n), path.name, "row kernel norms", cs);
  dg.add(NORMS, got.data(), n);
  if (rd)
    rd->add(NORMS, want.data(), n);

  std::vector<double> wc = cs.centers, wcn(k, 0.0), cn(k, 0.0);
  std::vector<int> wcl(n), wnc(k);
  (cs.true_norms ? ref::lloyd_pass : ref::lloyd_pass_bounded)(
      cs.x.data(), n, p, cs.norms.data(), wc.data(), k, wcn.data(), wcl.data(),
      wnc.data(), na);
  path.k->rows.center_norms(cs.centers.data(), k, p, cn.data());
  for (bool fused : {false, true}) {
    std::vector<int> cl(n, 77), nc(k, 0);
    std::vector<double> sums(m + 1, 0.0); // a pointer also when m == 0
    for (size_t r = 0; r + 1 < cuts.size(); r++)
      path.k->rows.lloyd(
          cs.x.data(), n, p, cs.norms.data(), cs.centers.data(), k, cn.data(),
          cl.data(), na, fused ? sums.data() : nullptr,
          fused ? nc.data() : nullptr, cuts[r], cuts[r + 1], buf.data());
    expect(same(wcl.data(), cl.data(), n), path.name,
           fused ? "row kernel labels, fused" : "row kernel labels", cs);
    dg.add(LABELS, cl.data(), n);
    if (rd)
      rd->add(LABELS, wcl.data(), n);
    if (fused) {
      std::vector<double> means(m);
      for (int c = 0; c < p; c++)
        for (int l = 0; l < k; l++)
          means[l + static_cast<size_t>(c) * k] =
              sums[static_cast<size_t>(l) * p + c] / nc[l];
      expect(same(wnc.data(), nc.data(), k) && same(wc.data(), means.data(), m),
             path.name, "row kernel fused sums", cs);
      dg.add(COUNTS, nc.data(), k);
      dg.add(CENTERS, means.data(), m);
      if (rd) {
        rd->add(COUNTS, wnc.data(), k);
        rd->add(CENTERS, wc.data(), m);
      }
    }
  }

  // distances: the reference's per-cluster sums, one row at a time
  std::vector<double> dist(n, -1.0), ww(k, 0.0), gw(k, 0.0);
  for (size_t r = 0; r + 1 < cuts.size(); r++)
    path.k->rows.dist(cs.x.data(), n, p, cs.centers.data(), k, wcl.data(),
                      dist.data() + cuts[r], cuts[r], cuts[r + 1]);
  ref::within_ss(cs.x.data(), n, p, cs.centers.data(), k, wcl.data(),
                 ww.data());
  for (int i = 0; i < n; i++)
    if (wcl[i] >= 1 && wcl[i] <= k)
      gw[wcl[i] - 1] += dist[i];
  expect(same(ww.data(), gw.data(), k), path.name, "row kernel distances", cs);
  dg.add(WSS, gw.data(), k);
  if (rd)
    rd->add(WSS, ww.data(), k);
}

typedef void (*seed_fn)(const double *, int, int, const double *, int, int,
                        const double *, double *, int *, int, int, double *);

std::vector<std::pair<const char *, seed_fn>> seed_paths() {
  std::vector<std::pair<const char *, seed_fn>> paths;
  for (const Path &path : runnable_paths())
    paths.push_back({path.name, path.k->seed_update});
  return paths;
}

// The starts' distances on one path: candidates (rows of x, the case's
// centers, and their copies: ties) added in batches of 1 to 4, each batch
// against every row in two ranges, with the thresholds of the candidates
// before it; against the literal loops after every batch.
void check_seed(const char *name, seed_fn update, const Case &cs, Digest &dg,
                Digest *rd) {
  const int n = cs.n, p = cs.p, k = cs.k;
  if (k == 0)
    return;
  // candidate j: center j % k for even j, else row (j * 7) % n
  const int m = 2 * k;
  std::vector<double> all(static_cast<size_t>(m) * p);
  for (int j = 0; j < m; j++)
    for (int c = 0; c < p; c++)
      all[j + static_cast<size_t>(c) * m] =
          j % 2 == 0 || n == 0
              ? cs.centers[j / 2 % k + static_cast<size_t>(c) * k]
              : cs.x[(j * 7) % n + static_cast<size_t>(c) * n];
  // the first update (first == 0) must write every row without reading
  // it: d2 and lab start as values it would keep if it read them
  Fenced<double> x(cs.x), d2(n, -1.0),
      scratch(blockmeans::prune_scratch(p), 0.0);
  Fenced<int> lab(n, 0);
  std::vector<double> wd2(n, INFINITY);
  std::vector<int> wlab(n, -1);
  for (int first = 0, size = 1; first < m; first += size, size = size % 4 + 1) {
    const int mm = std::min(m, first + size);
    // the first mm candidates as an mm x p matrix
    std::vector<double> cand(static_cast<size_t>(mm) * p);
    for (int j = 0; j < mm; j++)
      for (int c = 0; c < p; c++)
        cand[j + static_cast<size_t>(c) * mm] =
            all[j + static_cast<size_t>(c) * m];
    Fenced<double> gcand(cand), tmin(first, 0.0);
    blockmeans::seed_thresholds(gcand.data(), mm, p, first, tmin.data());
    const int half = n / 3;
    update(x.data(), n, p, gcand.data(), mm, first, tmin.data(), d2.data(),
           lab.data(), 0, half, scratch.data());
    update(x.data(), n, p, gcand.data(), mm, first, tmin.data(), d2.data(),
           lab.data(), half, n, scratch.data());
    ref::seed_update(cs.x.data(), n, p, cand.data(), mm, first, wd2.data(),
                     wlab.data(), 0, n);
    expect(same(wd2.data(), d2.data(), n) && same(wlab.data(), lab.data(), n),
           name, "seed_update", cs);
    dg.add(SEED_D2, d2.data(), n);
    dg.add(SEED_LABELS, lab.data(), n);
    if (rd) {
      rd->add(SEED_D2, wd2.data(), n);
      rd->add(SEED_LABELS, wlab.data(), n);
    }
  }
}

bool never(void *) { return false; }
const blockmeans::Poll no_poll = {never, nullptr, 0, 0};

// The threaded passes on several thread counts, against the reference;
// the labels on entry are the reference's own for some rows, so that the
// count of changed labels is seen to be exact. The results of every thread
// count go into td.
void check_threads(const Case &cs, Digest &td) {
  const int n = cs.n, p = cs.p, k = cs.k;
  if (k == 0)
    return;
  const int na = INT_MIN;
  const size_t m = static_cast<size_t>(k) * p;
  std::vector<double> wc = cs.centers, wcn(k, 0.0);
  std::vector<int> wcl(n), wnc(k);
  (cs.true_norms ? ref::lloyd_pass : ref::lloyd_pass_bounded)(
      cs.x.data(), n, p, cs.norms.data(), wc.data(), k, wcn.data(), wcl.data(),
      wnc.data(), na);
  std::vector<int> start(n);
  long long want_changed = 0, want_unplaced = 0;
  for (int i = 0; i < n; i++) {
    start[i] = pick(2) ? wcl[i] : (pick(2) ? na : 1 + pick(k));
    want_changed += start[i] != wcl[i];
    want_unplaced += wcl[i] == na;
  }
  std::vector<double> wn(n, 0.0);
  ref::row_norms(cs.x.data(), n, p, wn.data());
  for (int threads : {1, 2, 3, 8, 15}) {
    std::vector<int> cl = start, nc(k, -5);
    std::vector<double> means(m, -1.0);
    blockmeans::PassOutcome o = blockmeans::threaded_pass(
        cs.x.data(), n, p, cs.norms.data(), cs.centers.data(), k, cl.data(),
        means.data(), nc.data(), na, threads, no_poll);
    std::string name = "threads " + std::to_string(threads);
    expect(!o.stopped && o.changed == want_changed &&
               o.unplaced == want_unplaced,
           name.c_str(), "threaded pass changed/unplaced", cs);
    expect(same(wcl.data(), cl.data(), n) && same(wnc.data(), nc.data(), k) &&
               same(wc.data(), means.data(), m),
           name.c_str(), "threaded pass", cs);
    td.add(T_LABELS, cl.data(), n);
    td.add(T_COUNTS, nc.data(), k);
    td.add(T_CENTERS, means.data(), m);

    std::vector<double> gn(n, 0.0);
    expect(blockmeans::threaded_norms(cs.x.data(), n, p, gn.data(), threads,
                                      no_poll) &&
               same(wn.data(), gn.data(), n),
           name.c_str(), "threaded norms", cs);
    td.add(T_NORMS, gn.data(), n);
  }
}

// A labeller in place of the assignment: its labels (some outside 1..k)
// are kept, and the means are those of its labels.
void labels_mod_k(void *data, int *cl, int b0, int b1, int) {
  int k = *static_cast<int *>(data);
  for (int i = b0; i < b1; i++)
    cl[i] = i % 7 == 3 ? 0 : 1 + i % k;
}

void check_labeller() {
  Case cs = make_case(3000, 5, 6);
  int k = cs.k, n = cs.n, p = cs.p;
  std::vector<int> want(n);
  labels_mod_k(&k, want.data(), 0, n, 0);
  std::vector<double> wc(static_cast<size_t>(k) * p, 0.0);
  std::vector<int> wnc(k, 0);
  for (int i = 0; i < n; i++) {
    int g = want[i];
    if (g < 1)
      continue;
    wnc[g - 1]++;
    for (int c = 0; c < p; c++)
      wc[g - 1 + static_cast<size_t>(c) * k] +=
          cs.x[i + static_cast<size_t>(c) * n];
  }
  for (int c = 0; c < p; c++)
    for (int l = 0; l < k; l++)
      wc[l + static_cast<size_t>(c) * k] /= wnc[l];
  blockmeans::Labeller lab = {labels_mod_k, &k};
  for (int threads : {1, 4}) {
    std::vector<int> cl(n, 1), nc(k);
    std::vector<double> means(wc.size());
    blockmeans::PassOutcome o = blockmeans::threaded_pass(
        cs.x.data(), n, p, cs.norms.data(), cs.centers.data(), k, cl.data(),
        means.data(), nc.data(), INT_MIN, threads, no_poll, &lab);
    long long changed = 0;
    for (int i = 0; i < n; i++)
      changed += want[i] != 1;
    expect(o.changed == changed && same(want.data(), cl.data(), n) &&
               same(wnc.data(), nc.data(), k) &&
               same(wc.data(), means.data(), wc.size()),
           "labeller", "threaded pass with a labeller", cs);
  }
}

// The pass over several blocks at once: each block's labels, means and
// counts are those of the threaded pass on it alone, with and without
// bounds (two passes, the second against moved centers), for every thread
// count; and the combined means follow the weighted rule.
void check_blocks(const Case &cs) {
  const int n = cs.n, p = cs.p, k = cs.k;
  if (k == 0 || p == 0)
    return;
  const int na = INT_MIN;
  const size_t m = static_cast<size_t>(k) * p;
  const int cut[] = {0, n / 2, n / 2, n / 2 + 300, n}; // one block empty
  const int B = 4;
  std::vector<std::vector<double>> xs(B), ns(B);
  for (int b = 0; b < B; b++) {
    for (int c = 0; c < p; c++)
      for (int i = cut[b]; i < cut[b + 1]; i++)
        xs[b].push_back(cs.x[i + static_cast<size_t>(c) * n]);
    ns[b].assign(cs.norms.begin() + cut[b], cs.norms.begin() + cut[b + 1]);
  }
  std::vector<double> moved = cs.centers;
  for (double &v : moved)
    v = v * (1 + 0x1p-40);
  // the reference: each block alone, one thread, plain passes
  std::vector<std::vector<int>> wcl(B), wnc(B);
  std::vector<std::vector<double>> wmeans(B);
  for (int b = 0; b < B; b++) {
    const int rows = cut[b + 1] - cut[b];
    wcl[b].assign(rows, na);
    wnc[b].assign(k, 0);
    wmeans[b].assign(m, 0.0);
    blockmeans::threaded_pass(xs[b].data(), rows, p, ns[b].data(), moved.data(),
                              k, wcl[b].data(), wmeans[b].data(), wnc[b].data(),
                              na, 1, no_poll);
  }
  for (int threads : {1, 2, 3, 8, 15}) {
    for (bool bounded : {false, true}) {
      // bounds need no norms: they give the labels of true norms only
      if (bounded && !cs.true_norms)
        continue;
      std::vector<std::vector<int>> cl(B);
      std::vector<std::vector<double>> bd(B);
      std::vector<blockmeans::BlockData> data(B);
      for (int b = 0; b < B; b++) {
        const int rows = cut[b + 1] - cut[b];
        cl[b].assign(rows, na);
        bd[b].assign(2 * static_cast<size_t>(rows), 0.0);
        data[b] = {xs[b].data(), rows, ns[b].data(), cl[b].data(),
                   bounded ? bd[b].data() : nullptr};
      }
      std::vector<double> means(m * B), tight(B), scan(B);
      std::vector<int> sizes(static_cast<size_t>(k) * B);
      std::vector<std::int64_t> changed(B);
      blockmeans::BlocksResult res = {means.data(),   sizes.data(),
                                      changed.data(), tight.data(),
                                      scan.data(),    nullptr};
      bool ok = true;
      if (bounded)
        ok = blockmeans::blocks_pass(data.data(), B, p, cs.centers.data(), k,
                                     nullptr, true, na, threads, no_poll, res);
      ok = ok && blockmeans::blocks_pass(data.data(), B, p, moved.data(), k,
                                         bounded ? cs.centers.data() : nullptr,
                                         bounded, na, threads, no_poll, res);
      bool same_all = ok;
      for (int b = 0; b < B; b++) {
        const int rows = cut[b + 1] - cut[b];
        same_all = same_all && same(wcl[b].data(), cl[b].data(), rows) &&
                   same(wnc[b].data(), sizes.data() + b * k, k) &&
                   same(wmeans[b].data(), means.data() + b * m, m);
      }
      std::string name = "blocks, threads " + std::to_string(threads) +
                         (bounded ? ", bounded" : "");
      expect(same_all, name.c_str(), "pass over blocks", cs);
      // the next pass from these labels' combined means: with `same`, the
      // clusters kept take those means, the others and all sizes are those
      // of the full update
      if (ok) {
        std::vector<double> c1(m), full(m), kept(m);
        std::vector<int> t1(k), tf(k), tk(k);
        blockmeans::combine_block_means(means.data(), sizes.data(), B, k, p,
                                        moved.data(), c1.data(), t1.data());
        std::vector<std::vector<int>> cl2 = cl;
        std::vector<blockmeans::BlockData> data2 = data;
        for (int b = 0; b < B; b++)
          data2[b].cl = cl2[b].data();
        std::vector<double> means2(m * B);
        std::vector<int> sizes2(static_cast<size_t>(k) * B);
        blockmeans::BlocksResult res2 = {means2.data(),  sizes2.data(),
                                         changed.data(), tight.data(),
                                         scan.data(),    nullptr};
        std::vector<unsigned char> keep(k, 0);
        bool ok2 = blockmeans::blocks_pass(data2.data(), B, p, c1.data(), k,
                                           nullptr, false, na, threads, no_poll,
                                           res2, nullptr, keep.data());
        ok2 = ok2 &&
              blockmeans::blocks_pass(data.data(), B, p, c1.data(), k, nullptr,
                                      false, na, threads, no_poll, res);
        blockmeans::combine_block_means(means.data(), sizes.data(), B, k, p,
                                        c1.data(), full.data(), tf.data());
        blockmeans::combine_block_means(means2.data(), sizes2.data(), B, k, p,
                                        c1.data(), kept.data(), tk.data());
        for (int l = 0; l < k; l++)
          for (int c = 0; c < p && keep[l]; c++)
            kept[l + static_cast<size_t>(c) * k] =
                c1[l + static_cast<size_t>(c) * k];
        bool agree = ok2 && same(sizes.data(), sizes2.data(), sizes.size()) &&
                     same(full.data(), kept.data(), m);
        for (int b = 0; b < B; b++)
          agree = agree && same(cl[b].data(), cl2[b].data(), cl[b].size());
        expect(agree, name.c_str(), "pass keeping untouched clusters", cs);
      }
      // the within-SS of these labels, as the stats-order sums add them
      std::vector<double> ws(static_cast<size_t>(k) * B, 0.0),
          want(static_cast<size_t>(k) * B, 0.0);
      for (int b = 0; b < B; b++)
        blockmeans::within_ss_by_term(xs[b].data(), cut[b + 1] - cut[b], p,
                                      moved.data(), k, cl[b].data(),
                                      want.data() + b * k);
      expect(blockmeans::blocks_wss(data.data(), B, p, moved.data(), k,
                                    ws.data(), threads, no_poll) &&
                 same(want.data(), ws.data(), ws.size()),
             name.c_str(), "within-SS over blocks", cs);
    }
  }
  // combined: a cluster in one block keeps that mean, in none the previous
  std::vector<double> allm, out(m);
  std::vector<int> alls, total(k);
  for (int b = 0; b < B; b++) {
    allm.insert(allm.end(), wmeans[b].begin(), wmeans[b].end());
    alls.insert(alls.end(), wnc[b].begin(), wnc[b].end());
  }
  blockmeans::combine_block_means(allm.data(), alls.data(), B, k, p,
                                  moved.data(), out.data(), total.data());
  bool rule = true;
  for (int l = 0; l < k; l++) {
    int sum = 0, holders = 0, holder = 0;
    for (int b = 0; b < B; b++) {
      sum += alls[b * k + l];
      if (alls[b * k + l] > 0) {
        holders++;
        holder = b;
      }
    }
    rule = rule && total[l] == sum;
    for (int c = 0; c < p; c++) {
      const size_t e = l + static_cast<size_t>(c) * k;
      double want;
      if (sum == 0) {
        want = moved[e];
      } else if (holders == 1) {
        want = allm[holder * m + e];
      } else {
        volatile double a = 0.0;
        for (int b = 0; b < B; b++)
          if (alls[b * k + l] > 0) {
            volatile double t = allm[b * m + e] * alls[b * k + l];
            a = a + t;
          }
        want = a / sum;
      }
      rule = rule && same(&want, &out[e], 1);
    }
  }
  expect(rule, "blocks", "combined means", cs);
}

// The weighted pass over blocks: with weights 1, the labels, counts and
// means of blocks_pass and its within-SS, bit for bit; with weights that
// differ (every 5th row 0), the same bits on every thread count, with and
// without bounds, and means that are plain loops' sum(w x) / sum(w) in row
// order (NaN for a weight of 0).
void check_weighted_blocks(const Case &cs) {
  const int n = cs.n, p = cs.p, k = cs.k;
  if (k == 0 || p == 0)
    return;
  const int na = INT_MIN;
  const size_t m = static_cast<size_t>(k) * p;
  const int cut[] = {0, n / 3, n / 3, n}; // one block empty
  const int B = 3;
  std::vector<std::vector<double>> xs(B), ns(B), ones(B), ws(B);
  for (int b = 0; b < B; b++) {
    for (int c = 0; c < p; c++)
      for (int i = cut[b]; i < cut[b + 1]; i++)
        xs[b].push_back(cs.x[i + static_cast<size_t>(c) * n]);
    ns[b].assign(cs.norms.begin() + cut[b], cs.norms.begin() + cut[b + 1]);
    ones[b].assign(cut[b + 1] - cut[b], 1.0);
    for (int i = cut[b]; i < cut[b + 1]; i++)
      ws[b].push_back(i % 5 == 0 ? 0.0 : 0.25 + (i % 7) * 0.375);
  }
  struct Run {
    std::vector<std::vector<int>> cl;
    std::vector<double> means, weights, wss;
    std::vector<int> sizes;
  };
  auto run = [&](bool weighted, const std::vector<std::vector<double>> &w,
                 int threads, bool bounded, blockmeans::Team *pool = nullptr) {
    Run r;
    r.cl.resize(B);
    std::vector<std::vector<double>> bd(B);
    std::vector<blockmeans::BlockData> data(B);
    std::vector<const double *> wp(B);
    for (int b = 0; b < B; b++) {
      const int rows = cut[b + 1] - cut[b];
      r.cl[b].assign(rows, na);
      bd[b].assign(2 * static_cast<size_t>(rows), 0.0);
      data[b] = {xs[b].data(), rows, ns[b].data(), r.cl[b].data(),
                 bounded ? bd[b].data() : nullptr};
      wp[b] = w[b].data();
    }
    r.means.assign(m * B, 0.0);
    r.weights.assign(static_cast<size_t>(k) * B, 0.0);
    r.sizes.assign(static_cast<size_t>(k) * B, 0);
    r.wss.assign(static_cast<size_t>(k) * B, 0.0);
    std::vector<double> tight(B), scan(B);
    std::vector<std::int64_t> changed(B);
    bool ok;
    if (weighted) {
      blockmeans::BlocksResult res = {r.means.data(), r.sizes.data(),
                                      changed.data(), tight.data(),
                                      scan.data(),    r.weights.data()};
      ok = blockmeans::blocks_pass(data.data(), B, p, cs.centers.data(), k,
                                   nullptr, bounded, na, threads, no_poll, res,
                                   pool, nullptr, wp.data()) &&
           blockmeans::weighted_blocks_wss(data.data(), wp.data(), B, p,
                                           cs.centers.data(), k, r.wss.data(),
                                           threads, no_poll, pool);
    } else {
      blockmeans::BlocksResult res = {r.means.data(), r.sizes.data(),
                                      changed.data(), tight.data(),
                                      scan.data(),    nullptr};
      ok = blockmeans::blocks_pass(data.data(), B, p, cs.centers.data(), k,
                                   nullptr, bounded, na, threads, no_poll,
                                   res) &&
           blockmeans::blocks_wss(data.data(), B, p, cs.centers.data(), k,
                                  r.wss.data(), threads, no_poll);
    }
    expect(ok, "weighted blocks", "ran to the end", cs);
    return r;
  };
  auto same_run = [&](const Run &a, const Run &b, bool weights) {
    bool ok = same(a.means.data(), b.means.data(), a.means.size()) &&
              same(a.sizes.data(), b.sizes.data(), a.sizes.size()) &&
              same(a.wss.data(), b.wss.data(), a.wss.size());
    for (int i = 0; i < B; i++)
      ok = ok && a.cl[i] == b.cl[i];
    return ok && (!weights ||
                  same(a.weights.data(), b.weights.data(), a.weights.size()));
  };
  const Run plain = run(false, ones, 1, false);
  const Run ref = run(true, ws, 1, false);
  blockmeans::Team kept(6);
  for (int threads : {1, 2, 3, 8, 15}) {
    for (bool bounded : {false, true}) {
      if (bounded && !cs.true_norms)
        continue;
      std::string name = "weighted blocks, threads " + std::to_string(threads) +
                         (bounded ? ", bounded" : "");
      expect(same_run(run(true, ones, threads, bounded), plain, false),
             name.c_str(), "weights 1 as without weights", cs);
      expect(same_run(run(true, ws, threads, bounded), ref, true), name.c_str(),
             "the same bits on any threads", cs);
      // on a team kept between calls, as the driver runs them, whatever
      // its size
      expect(same_run(run(true, ws, threads, bounded, &kept), ref, true),
             name.c_str(), "the same bits on a kept team", cs);
    }
  }
  bool rule = true;
  for (int b = 0; b < B; b++) {
    const int rows = cut[b + 1] - cut[b];
    for (int l = 0; l < k; l++) {
      volatile double W = 0.0;
      for (int i = 0; i < rows; i++)
        if (ref.cl[b][i] == l + 1)
          W = W + ws[b][i];
      const double Wd = W;
      rule = rule && same(&Wd, &ref.weights[b * k + l], 1);
      for (int c = 0; c < p; c++) {
        volatile double S = 0.0;
        for (int i = 0; i < rows; i++)
          if (ref.cl[b][i] == l + 1) {
            volatile double t =
                ws[b][i] * xs[b][i + static_cast<size_t>(c) * rows];
            S = S + t;
          }
        const double want = Wd > 0 ? S / Wd : NAN;
        const double got = ref.means[b * m + l + static_cast<size_t>(c) * k];
        rule =
            rule && (std::isnan(want) ? std::isnan(got) : same(&want, &got, 1));
      }
    }
  }
  expect(rule, "weighted blocks", "means as plain loops", cs);
}

// A poll that asks to stop: the passes say so and return (the threads
// joined), whether it asks at once or after a while.
bool stop_after(void *data) { return --*static_cast<int *>(data) < 0; }

// The within-cluster sums of blocks, plain and weighted, against the
// stats-order loop, block by block: label patterns that decide how rows
// go side by side (all one label, alternating, runs, random, labels outside
// 1..k), one large block with wide rows (regrouped on six threads or more)
// and several blocks (each in order), on every thread count, and stopped.
void check_within() {
  struct Shape {
    int n, p, k, blocks;
  };
  const Shape shapes[] = {
      {3001, 41, 7, 1},  {20011, 48, 33, 1}, {5003, 1, 3, 1}, {4099, 5, 1, 1},
      {9000, 44, 12, 5}, {777, 3, 300, 3},   {2000, 64, 2, 2}};
  const char *patterns[] = {"one label", "alternating", "runs", "random",
                            "outside 1..k"};
  for (const Shape &sh : shapes) {
    Case cs = make_case(sh.n, sh.p, sh.k);
    const int n = sh.n, p = sh.p, k = sh.k, B = sh.blocks;
    // one block with most rows when B == 1, else about equal ones
    std::vector<int> cut(B + 1, 0);
    for (int b = 1; b <= B; b++)
      cut[b] = static_cast<int>(static_cast<long long>(n) * b / B);
    std::vector<std::vector<double>> xs(B), ws(B);
    for (int b = 0; b < B; b++) {
      const int rows = cut[b + 1] - cut[b];
      for (int c = 0; c < p; c++)
        for (int i = cut[b]; i < cut[b + 1]; i++)
          xs[b].push_back(cs.x[i + static_cast<size_t>(c) * n]);
      for (int i = 0; i < rows; i++)
        ws[b].push_back(pick(5) == 0 ? 0.0 : 0.25 * (1 + pick(12)));
    }
    for (int pat = 0; pat < 5; pat++) {
      std::vector<std::vector<int>> cl(B);
      for (int b = 0; b < B; b++)
        for (int i = cut[b]; i < cut[b + 1]; i++) {
          int l = pat == 0   ? 1 + k / 2
                  : pat == 1 ? 1 + i % 2 % k
                  : pat == 2 ? 1 + (i / (1 + pick(9))) % k
                             : 1 + pick(k);
          if (pat == 4 && pick(4) == 0)
            l = pick(2) ? INT_MIN : (pick(2) ? 0 : k + 1 + pick(3));
          cl[b].push_back(l);
        }
      std::vector<blockmeans::BlockData> data(B);
      std::vector<const double *> wp(B);
      std::vector<double> want(static_cast<size_t>(k) * B, 0.0),
          wwant(static_cast<size_t>(k) * B, 0.0);
      for (int b = 0; b < B; b++) {
        const int rows = cut[b + 1] - cut[b];
        data[b] = {xs[b].data(), rows, nullptr, cl[b].data(), nullptr};
        wp[b] = ws[b].data();
        blockmeans::within_ss_by_term(xs[b].data(), rows, p, cs.centers.data(),
                                      k, cl[b].data(), want.data() + b * k);
        for (int i = 0; i < rows; i++) {
          const int l = cl[b][i];
          if (l < 1 || l > k)
            continue;
          for (int c = 0; c < p; c++) {
            const double e = xs[b][i + static_cast<size_t>(c) * rows] -
                             cs.centers[l - 1 + static_cast<size_t>(c) * k];
            volatile double t = e * e;
            t = ws[b][i] * t;
            wwant[b * k + l - 1] = wwant[b * k + l - 1] + t;
          }
        }
      }
      cs.what =
          std::string(patterns[pat]) + ", " + std::to_string(B) + " blocks";
      blockmeans::Team kept(8);
      for (int threads : {1, 2, 3, 6, 8, 15})
        for (bool pooled : {false, true}) {
          blockmeans::Team *pool = pooled ? &kept : nullptr;
          std::vector<double> got(want.size(), 0.0), wgot(want.size(), 0.0);
          const std::string name = "within-SS, threads " +
                                   std::to_string(threads) +
                                   (pooled ? ", kept team" : "");
          expect(blockmeans::blocks_wss(data.data(), B, p, cs.centers.data(), k,
                                        got.data(), threads, no_poll, pool) &&
                     same(got.data(), want.data(), want.size()),
                 name.c_str(), "as the stats-order loop", cs);
          expect(blockmeans::weighted_blocks_wss(
                     data.data(), wp.data(), B, p, cs.centers.data(), k,
                     wgot.data(), threads, no_poll, pool) &&
                     same(wgot.data(), wwant.data(), wwant.size()),
                 name.c_str(), "weighted, as the plain loop", cs);
        }
      // asked to stop at once, both say so
      for (int threads : {1, 8}) {
        int left = 0;
        blockmeans::Poll stop = {stop_after, &left, 0, 0};
        std::vector<double> got(want.size(), 0.0);
        expect(
            !blockmeans::blocks_wss(data.data(), B, p, cs.centers.data(), k,
                                    got.data(), threads, stop) &&
                (left = 0, !blockmeans::weighted_blocks_wss(
                               data.data(), wp.data(), B, p, cs.centers.data(),
                               k, got.data(), threads, stop)),
            "within-SS", "stops when asked", cs);
      }
    }
  }
}

void check_stop() {
  Case cs = make_case(200000, 16, 40);
  for (int after : {0, 3}) {
    for (int threads : {1, 6}) {
      int left = after;
      blockmeans::Poll poll = {stop_after, &left, 0, 0};
      std::vector<int> cl(cs.n, 0), nc(cs.k);
      std::vector<double> means(static_cast<size_t>(cs.k) * cs.p);
      bool stopped =
          blockmeans::threaded_pass(
              cs.x.data(), cs.n, cs.p, cs.norms.data(), cs.centers.data(), cs.k,
              cl.data(), means.data(), nc.data(), INT_MIN, threads, poll)
              .stopped;
      // asked at once, it stops; asked after a while, it stops when it was
      // asked before the work was done (on a loaded machine the threads
      // may finish before the third poll)
      bool asked = left < 0;
      expect(after == 0 ? stopped && asked : stopped == asked, "stop",
             "threaded pass stops when asked", cs);
    }
  }
}
// A Poll that says stop on its stop_at-th call (never when 0) and counts
// its calls.
struct StopAt {
  int stop_at, calls;
};
bool stop_at_pending(void *ctx) {
  StopAt *s = static_cast<StopAt *>(ctx);
  return ++s->calls == s->stop_at;
}

// Stopping: with a Poll that never stops, the results are those without
// one, and it is asked about once per its terms of work; one that stops
// leaves what the kernels promise: norms of the rows before some row and
// the others untouched, labels likewise, centers and counts unchanged.
// Shapes for the single sweep, the lane copy and the second sweep (k * p
// above the stack sums), and no columns.
void check_stops(const Path &path) {
  struct Shape {
    int n, p, k;
  };
  const Shape shapes[] = {
      {40000, 13, 9}, {3001, 3, 700}, {2000, 100, 90}, {30000, 0, 5}};
  for (const Shape &sh : shapes) {
    const int n = sh.n, p = sh.p, k = sh.k;
    Case cs = make_case(n, p, k);
    cs.norms.assign(n, 0.0);
    ref::row_norms(cs.x.data(), n, p, cs.norms.data());
    cs.what += ", polled";
    const double work = static_cast<double>(n) * k * (p > 0 ? p : 1);
    const blockmeans::index_t terms =
        static_cast<blockmeans::index_t>(work / 20);
    const int na = INT_MIN;
    const size_t m = static_cast<size_t>(k) * p;

    // never stopping: same bits, about 20 calls (fewer when a block of rows
    // is more work than the terms: one call per block)
    StopAt never = {0, 0};
    Poll pn = {stop_at_pending, &never, terms, 0};
    std::vector<double> wc = cs.centers, gc = cs.centers, wcn(k, 0.0),
                        gcn(k, 0.0);
    std::vector<int> wcl(n), gcl(n), wnc(k), gnc(k);
    ref::lloyd_pass(cs.x.data(), n, p, cs.norms.data(), wc.data(), k,
                    wcn.data(), wcl.data(), wnc.data(), na);
    bool done =
        path.k->lloyd_pass(cs.x.data(), n, p, cs.norms.data(), gc.data(), k,
                           gcn.data(), gcl.data(), gnc.data(), na, &pn);
    expect(done && same(wcl.data(), gcl.data(), n) &&
               same(wc.data(), gc.data(), m) &&
               same(wnc.data(), gnc.data(), k) &&
               never.calls >= std::min(10, (n - 1) / 256) && never.calls <= 20,
           path.name, "lloyd_pass polled to the end", cs);

    // stopping at the second call
    StopAt second = {2, 0};
    Poll ps = {stop_at_pending, &second, terms, 0};
    std::vector<double> sc = cs.centers, scn(k, 0.0);
    std::vector<int> scl(n, -3), snc(k, -4);
    done = path.k->lloyd_pass(cs.x.data(), n, p, cs.norms.data(), sc.data(), k,
                              scn.data(), scl.data(), snc.data(), na, &ps);
    int r = 0;
    while (r < n && scl[r] == wcl[r])
      r++;
    bool rest = true;
    for (int i = r; i < n; i++)
      rest = rest && scl[i] == -3;
    expect(!done && second.calls == 2 && r > 0 && r < n && rest &&
               same(sc.data(), cs.centers.data(), m) &&
               std::vector<int>(k, -4) == snc,
           path.name, "lloyd_pass stopped", cs);

    // the norms and the sums of squares, stopped at the first call
    StopAt first = {1, 0};
    Poll pf = {stop_at_pending, &first, terms / k, 0};
    std::vector<double> start(n, 0.25), got = start, want = start;
    done = path.k->row_norms(cs.x.data(), n, p, got.data(), &pf);
    ref::row_norms(cs.x.data(), n, p, want.data());
    r = 0;
    while (r < n && same(&got[r], &want[r], 1))
      r++;
    rest = true;
    for (int i = r; i < n; i++)
      rest = rest && got[i] == 0.25;
    expect(!done && r > 0 && r < n && rest, path.name, "row_norms stopped", cs);
    first.calls = 0;
    std::vector<double> wss(k, 0.0);
    done = path.k->within_ss(cs.x.data(), n, p, cs.centers.data(), k,
                             wcl.data(), wss.data(), &pf);
    expect(!done && first.calls == 1, path.name, "within_ss stopped", cs);
  }
}

} // namespace

// With --digests, also prints the digests.
int main(int argc, char **argv) {
  const bool print_digests = argc > 1 && std::strcmp(argv[1], "--digests") == 0;
  std::vector<Path> paths = runnable_paths();
  // a path built here that the machine cannot run is said, not passed over
  for (const blockmeans::KernelPaths *t :
       {blockmeans::avx512_paths(), blockmeans::avx2_paths(),
        blockmeans::sse2_paths(), blockmeans::neon_paths()})
    if (t && !blockmeans::find_kernel_paths(t->name))
      std::printf("SKIP: the %s path is built but this processor or its "
                  "system cannot run it\n",
                  t->name);
  std::vector<Case> cases;
  // every row tail and center tail of the tiles, small shapes
  for (int n = 0; n <= 19; n++)
    for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9})
      for (int p : {0, 1, 2, 3, 5})
        cases.push_back(make_case(n, p, k));
  // larger blocks: several row blocks of the update and the norms, more
  // columns than the prefetch covers
  const int ns[] = {31, 33, 64, 100, 257, 511, 513, 1031, 1500};
  const int ps[] = {1, 4, 8, 13, 16, 33, 64, 130};
  const int ks[] = {1, 2, 4, 5, 11, 16, 33};
  for (int r = 0; r < 400; r++) {
    int n = ns[pick(9)];
    int p = ps[pick(8)];
    int k = ks[pick(7)];
    cases.push_back(make_case(n, p, k));
  }
  // more center elements than the pass sums on the stack
  for (int r = 0; r < 6; r++)
    cases.push_back(make_case(300 + r, 90 + r, 100));
  // n = 0 with no centers to change
  cases.push_back(make_case(0, 3, 0));
  // near ties at large norms, p = 1 .. 64
  cases.push_back(reported_case());
  for (int r = 0; r < 3000; r++)
    cases.push_back(near_tie_case(1 + r % 64));
  // blocks of several tasks for the threaded passes, drawn here so that
  // they are the same in every build
  std::vector<Case> tall;
  for (int r = 0; r < 6; r++) {
    int p = 1 + pick(20);
    int k = 1 + pick(40);
    tall.push_back(make_case(20000 + 4099 * r, p, k));
  }

  std::vector<Digest> digests(paths.size() + 1);
  for (size_t i = 0; i < paths.size(); i++) {
    for (const Case &cs : cases)
      check_case(paths[i], cs, digests[i], i == 0 ? &digests.back() : 0);
    check_stops(paths[i]);
  }
  // the row-range kernels of every path, then the threaded passes (every
  // 7th case, and blocks of several tasks)
  for (size_t i = 0; i < paths.size(); i++)
    for (const Case &cs : cases)
      check_row_kernels(paths[i], cs, digests[i], i == 0 ? &digests.back() : 0);
  // the starts' distances, every 3rd case, with digests of their own
  const std::vector<std::pair<const char *, seed_fn>> spaths = seed_paths();
  std::vector<Digest> seeds(spaths.size() + 1);
  for (size_t i = 0; i < spaths.size(); i++)
    for (size_t c = 0; c < cases.size(); c += 3)
      check_seed(spaths[i].first, spaths[i].second, cases[c], seeds[i],
                 i == 0 ? &seeds.back() : 0);
  Digest td;
  for (size_t c = 0; c < cases.size(); c += 7)
    check_threads(cases[c], td);
  for (const Case &cs : tall) {
    check_threads(cs, td);
    check_blocks(cs);
    check_weighted_blocks(cs);
  }
  check_labeller();
  check_stop();
  check_within();

  // The sums in stats' order have one portable path, with a digest of its
  // own. The long double accumulator is each platform's own (as in R's
  // sum()), so that result is checked here but left out of the digest.
  Digest sd;
  const char *stats = "stats-order";
  for (const Case &cs : cases) {
    const int n = cs.n, p = cs.p, k = cs.k;
    if (k == 0)
      continue;
    std::vector<int> cl(n);
    for (int i = 0; i < n; i++)
      cl[i] = i % (k + 2); // 0 and k + 1 are no cluster
    Fenced<double> x(cs.x), centers(cs.centers), got(k, 0.0);
    Fenced<int> gcl(cl);
    std::vector<double> want(k, 0.0);
    ref::within_ss_by_term(cs.x.data(), n, p, cs.centers.data(), k, cl.data(),
                           want.data());
    blockmeans::within_ss_by_term(x.data(), n, p, centers.data(), k, gcl.data(),
                                  got.data());
    expect(same(want.data(), got.data(), k), stats, "within_ss_by_term", cs);
    sd.add(WSS_BY_TERM, got.data(), k);
    // about the first center, in both accumulators
    std::vector<double> first(p);
    for (int c = 0; c < p; c++)
      first[c] = cs.centers[static_cast<size_t>(c) * k];
    Fenced<double> center(first);
    for (bool wide : {false, true}) {
      double w = wide ? ref::sum_squares_about<long double>(cs.x.data(), n, p,
                                                            first.data())
                      : ref::sum_squares_about<double>(cs.x.data(), n, p,
                                                       first.data());
      double g =
          blockmeans::sum_squares_about(x.data(), n, p, center.data(), wide);
      expect(same(&w, &g, 1), stats,
             wide ? "sum_squares_about, wide" : "sum_squares_about", cs);
      if (!wide)
        sd.add(SQUARES, &g, 1);
    }
  }

  std::string names;
  for (const Path &path : paths)
    names += std::string(" ") + path.name;
  std::printf("native kernels (dispatch takes %s): paths%s, %ld checks, %d "
              "mismatches\n",
              blockmeans::kernel_isa(), names.c_str(), checks, failures);
  // "digest PATH KIND HASH VALUES", the plain loops after the paths
  std::vector<std::string> names_of;
  for (const Path &path : paths)
    names_of.push_back(path.name);
  names_of.push_back("loops");
  names_of.push_back(stats);
  digests.push_back(sd);
  names_of.push_back("threads");
  digests.push_back(td);
  for (size_t i = 0; i < seeds.size(); i++) {
    names_of.push_back(std::string("seed-") +
                       (i < spaths.size() ? spaths[i].first : "loops"));
    digests.push_back(seeds[i]);
  }
  for (size_t i = 0; print_digests && i < digests.size(); i++)
    for (int kd = 0; kd < KINDS; kd++)
      if (digests[i].values[kd] > 0)
        std::printf("digest %s %s %016" PRIx64 " %ld\n", names_of[i].c_str(),
                    kind_names[kd], digests[i].h[kd], digests[i].values[kd]);
  return failures == 0 ? 0 : 1;
}
