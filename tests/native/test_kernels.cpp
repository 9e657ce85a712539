// Every path of the kernels that this processor can run, against the
// literal loops of reference.h, bit for bit, on random blocks of many
// shapes: ragged row tails, ties (integer-valued data, repeated centers),
// NaN/Inf rows, NaN centers, overflowing distances, wrong norms, labels
// outside 1..k, one vector used as both labels and counts, and x used as
// its own centers.
//
// Built and run by run.sh; prints the first mismatches and exits non-zero
// when there is any.
#include "../../src/kernels/exact_fp.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../src/kernels/kernels.h"
#include "reference.h"

namespace {

typedef void (*norms_fn)(const double *, int, int, double *);
typedef void (*lloyd_fn)(const double *, int, int, const double *, double *,
                         int, double *, int *, int *, int);
typedef void (*wss_fn)(const double *, int, int, const double *, int,
                       const int *, double *);

struct Path {
  const char *name;
  norms_fn norms;
  lloyd_fn lloyd;
  wss_fn wss;
};

std::vector<Path> runnable_paths() {
  std::vector<Path> paths;
  paths.push_back({"scalar", blockmeans::row_norms_scalar,
                   blockmeans::lloyd_pass_scalar,
                   blockmeans::within_ss_scalar});
#ifdef BLOCKMEANS_HAVE_SSE2
  paths.push_back({"sse2", blockmeans::row_norms_sse2,
                   blockmeans::lloyd_pass_sse2, blockmeans::within_ss_sse2});
#endif
#ifdef BLOCKMEANS_HAVE_AVX2
  if (blockmeans::cpu_has_avx2())
    paths.push_back({"avx2", blockmeans::row_norms_avx2,
                     blockmeans::lloyd_pass_avx2,
                     blockmeans::within_ss_avx2});
#endif
  paths.push_back({"dispatch", blockmeans::row_norms, blockmeans::lloyd_pass,
                   blockmeans::within_ss});
  return paths;
}

std::mt19937_64 rng(20261222);

double unif(double a, double b) {
  return std::uniform_real_distribution<double>(a, b)(rng);
}
int pick(int m) { return std::uniform_int_distribution<int>(0, m - 1)(rng); }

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
  std::string what;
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
      case 0: v = unif(-1, 1); break;
      case 1: v = pick(4); break;
      case 2: v = means[g + static_cast<size_t>(c) * k] + unif(-1, 1); break;
      default: v = unif(-1, 1) * 1e160; break; // squares overflow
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
    for (int r = 0, m = 1 + pick(4); r < m; r++)
      cs.x[pick(n) + static_cast<size_t>(pick(p)) * n] = specials[pick(4)];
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
    for (auto &v : cs.norms) v *= unif(0.5, 1.5);
    cs.what += ", scaled norms";
    break;
  case 1:
    for (auto &v : cs.norms) v = unif(0, 30);
    cs.what += ", random norms";
    break;
  case 2:
    if (n > 0) cs.norms[pick(n)] = pick(2) ? std::nan("") : INFINITY;
    cs.what += ", a NaN/Inf norm";
    break;
  default:
    break;
  }
  return cs;
}

// Same bits, element by element.
bool same(const int *a, const int *b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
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
    std::printf("MISMATCH path %s, %s: n=%d p=%d k=%d (%s)\n", path, what,
                cs.n, cs.p, cs.k, cs.what.c_str());
}

void check_case(const Path &path, const Case &cs) {
  const int n = cs.n, p = cs.p, k = cs.k;
  const int na = INT_MIN;
  const size_t m = static_cast<size_t>(k) * p;

  // norms, from random starting sums (negative ones give NaN when p == 0)
  std::vector<double> start(n);
  for (auto &v : start) v = unif(p == 0 ? -1 : 0, 2);
  std::vector<double> want = start, got = start;
  ref::row_norms(cs.x.data(), n, p, want.data());
  path.norms(cs.x.data(), n, p, got.data());
  expect(same(want.data(), got.data(), n), path.name,
         "row_norms", cs);

  // the pass, on fresh copies; cl and nc start with garbage
  if (k > 0) {
    std::vector<double> wc = cs.centers, gc = cs.centers;
    std::vector<double> wcn(k, 0.0), gcn(k, 0.0);
    std::vector<int> wcl(n, 77), gcl(n, 77), wnc(k, -5), gnc(k, -5);
    ref::lloyd_pass(cs.x.data(), n, p, cs.norms.data(), wc.data(), k,
                    wcn.data(), wcl.data(), wnc.data(), na);
    path.lloyd(cs.x.data(), n, p, cs.norms.data(), gc.data(), k, gcn.data(),
               gcl.data(), gnc.data(), na);
    expect(same(wcl.data(), gcl.data(), n), path.name,
           "lloyd_pass labels", cs);
    expect(same(wnc.data(), gnc.data(), k), path.name,
           "lloyd_pass counts", cs);
    expect(same(wc.data(), gc.data(), m), path.name,
           "lloyd_pass centers", cs);
    expect(same(wcn.data(), gcn.data(), k), path.name,
           "lloyd_pass center norms", cs);

    // wss with the pass's labels (NA included) and with stray labels
    std::vector<int> labels = wcl;
    if (n > 0 && pick(2) == 0)
      for (int r = 0; r < 3; r++)
        labels[pick(n)] = pick(3) == 0 ? 0 : (pick(2) ? k + 1 : -7);
    std::vector<double> ww(k, 0.0), gw(k, 0.0);
    ref::within_ss(cs.x.data(), n, p, cs.centers.data(), k, labels.data(),
                   ww.data());
    path.wss(cs.x.data(), n, p, cs.centers.data(), k, labels.data(),
             gw.data());
    expect(same(ww.data(), gw.data(), k), path.name,
           "within_ss", cs);
  }

  // one vector as labels and counts (n == k): labels are zeroed as counts
  // before the update reads them, so no row is counted
  if (n == k && k > 0) {
    std::vector<double> wc = cs.centers, gc = cs.centers;
    std::vector<double> wcn(k, 0.0), gcn(k, 0.0);
    std::vector<int> wv(n, 3), gv(n, 3);
    ref::lloyd_pass(cs.x.data(), n, p, cs.norms.data(), wc.data(), k,
                    wcn.data(), wv.data(), wv.data(), na);
    path.lloyd(cs.x.data(), n, p, cs.norms.data(), gc.data(), k, gcn.data(),
               gv.data(), gv.data(), na);
    expect(same(wv.data(), gv.data(), n) &&
               same(wc.data(), gc.data(), m),
           path.name, "lloyd_pass with cl == nc", cs);

    // x as its own centers: the update zeroes x before it reads it
    std::vector<double> wx = cs.x, gx = cs.x;
    std::vector<int> wcl(n), gcl(n), wnc(k), gnc(k);
    ref::lloyd_pass(wx.data(), n, p, cs.norms.data(), wx.data(), k,
                    wcn.data(), wcl.data(), wnc.data(), na);
    path.lloyd(gx.data(), n, p, cs.norms.data(), gx.data(), k, gcn.data(),
               gcl.data(), gnc.data(), na);
    expect(same(wx.data(), gx.data(), m) && same(wcl.data(), gcl.data(), n) &&
               same(wnc.data(), gnc.data(), k),
           path.name, "lloyd_pass with x == centers", cs);
  }
}

} // namespace

int main() {
  std::vector<Path> paths = runnable_paths();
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
  for (int r = 0; r < 400; r++)
    cases.push_back(make_case(ns[pick(9)], ps[pick(8)], ks[pick(7)]));
  // more center elements than the pass sums on the stack
  for (int r = 0; r < 6; r++)
    cases.push_back(make_case(300 + r, 90 + r, 100));
  // n = 0 with no centers to change
  cases.push_back(make_case(0, 3, 0));

  for (const Path &path : paths)
    for (const Case &cs : cases)
      check_case(path, cs);

  std::string names;
  for (const Path &path : paths)
    names += std::string(" ") + path.name;
  std::printf("native kernels (dispatch takes %s): paths%s, %ld checks, %d "
              "mismatches\n",
              blockmeans::kernel_isa(), names.c_str(), checks, failures);
  return failures == 0 ? 0 : 1;
}
