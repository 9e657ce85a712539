// Benchmark helper, built by bench_pass.R with R CMD SHLIB together with the
// package's kernel sources: reaches each kernel path by name (as
// options(blockmeans.isa = ) does in the package), the plain reference
// loops of the native test, and a register-only loop that measures the processor's rate for the
// sub-multiply-add triple. Not part of the package.
#include "../src/kernels/exact_fp.h"

#include <chrono>

#include <R.h>
#include <Rinternals.h>

#include "../src/kernels/kernels.h"
#include "../tests/native/reference.h"

#ifdef BLOCKMEANS_HAVE_AVX2
#include <immintrin.h>
#endif

using namespace blockmeans;

// One pass of the named path ("literal", or a path of kernels.h that this
// processor runs: "scalar", "sse2", "avx2", "avx512") into the
// given centers, cl and nc (fresh storage from the caller); returns the
// seconds the kernel took.
extern "C" SEXP bench_pass(SEXP x, SEXP norms, SEXP centers, SEXP cl, SEXP nc,
                           SEXP path) {
  int n = Rf_nrows(x), p = Rf_ncols(x), k = Rf_nrows(centers);
  const char *name = CHAR(STRING_ELT(path, 0));
  double *cn = reinterpret_cast<double *>(R_alloc(k, sizeof(double)));
  for (int l = 0; l < k; l++)
    cn[l] = 0.0;
  const double *xp = REAL(x), *np = REAL(norms);
  double *cp = REAL(centers);
  int *clp = INTEGER(cl), *ncp = INTEGER(nc);
  const KernelPaths *kern =
      strcmp(name, "literal") ? find_kernel_paths(name) : nullptr;
  if (strcmp(name, "literal") && !kern)
    Rf_error("no path '%s' here", name);
  auto t0 = std::chrono::steady_clock::now();
  if (kern)
    kern->lloyd_pass(xp, n, p, np, cp, k, cn, clp, ncp, NA_INTEGER, nullptr);
  else
    ref::lloyd_pass(xp, n, p, np, cp, k, cn, clp, ncp, NA_INTEGER);
  auto t1 = std::chrono::steady_clock::now();
  return Rf_ScalarReal(std::chrono::duration<double>(t1 - t0).count());
}

// The share of (row, center) distances the norm bound skips in the plain
// loops: a pass of the reference into private copies.
extern "C" SEXP bench_skip_share(SEXP x, SEXP norms, SEXP centers) {
  int n = Rf_nrows(x), p = Rf_ncols(x), k = Rf_nrows(centers);
  double *c = reinterpret_cast<double *>(R_alloc(
      static_cast<size_t>(k) * p, sizeof(double)));
  memcpy(c, REAL(centers), sizeof(double) * k * p);
  double *cn = reinterpret_cast<double *>(R_alloc(k, sizeof(double)));
  for (int l = 0; l < k; l++)
    cn[l] = 0.0;
  int *cl = reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
  int *nc = reinterpret_cast<int *>(R_alloc(k, sizeof(int)));
  long long skipped = 0;
  ref::lloyd_loops(REAL(x), n, p, REAL(norms), c, k, cn, cl, nc, NA_INTEGER,
                   true, &skipped);
  return Rf_ScalarReal(static_cast<double>(skipped) /
                       (static_cast<double>(n) * k));
}

extern "C" SEXP bench_isa() { return Rf_mkString(kernel_isa()); }

// The names of the paths this processor runs, best first.
extern "C" SEXP bench_paths() {
  const KernelPaths *t[8];
  const int m = runnable_kernel_paths(t, 8);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, m));
  for (int i = 0; i < m; i++)
    SET_STRING_ELT(out, i, Rf_mkChar(t[i]->name));
  UNPROTECT(1);
  return out;
}

#ifdef BLOCKMEANS_HAVE_AVX2
// The pass's inner step with nothing from memory: 2 row registers against
// 4 center registers, 8 sub-multiply-add triples into 8 accumulators. The
// empty asm makes the row registers look new each time, so nothing is
// hoisted; it costs no instruction.
__attribute__((target("avx2"))) static double triple_rate(long iters) {
  __m256d x0 = _mm256_set1_pd(1.0), x1 = _mm256_set1_pd(2.0);
  __m256d c0 = _mm256_set1_pd(0.5), c1 = _mm256_set1_pd(0.25),
          c2 = _mm256_set1_pd(0.125), c3 = _mm256_set1_pd(0.0625);
  __m256d a[8];
  for (int i = 0; i < 8; i++)
    a[i] = _mm256_setzero_pd();
  auto t0 = std::chrono::steady_clock::now();
  for (long it = 0; it < iters; it++) {
    __asm__ volatile("" : "+x"(x0), "+x"(x1));
    __m256d d;
#define TRIPLE(A, X, C)                                                        \
  d = _mm256_sub_pd(X, C);                                                     \
  a[A] = _mm256_add_pd(a[A], _mm256_mul_pd(d, d));
    TRIPLE(0, x0, c0) TRIPLE(1, x1, c0) TRIPLE(2, x0, c1) TRIPLE(3, x1, c1)
    TRIPLE(4, x0, c2) TRIPLE(5, x1, c2) TRIPLE(6, x0, c3) TRIPLE(7, x1, c3)
#undef TRIPLE
  }
  auto t1 = std::chrono::steady_clock::now();
  double sink = 0;
  double lanes[4];
  for (int i = 0; i < 8; i++) {
    _mm256_storeu_pd(lanes, a[i]);
    sink += lanes[0];
  }
  if (sink == 42.0)
    Rprintf(" ");
  // distance terms (one lane of one triple) per second
  return 8.0 * 4.0 * iters / std::chrono::duration<double>(t1 - t0).count();
}
#endif

#ifdef BLOCKMEANS_HAVE_AVX512
// The same with 512-bit registers: 8 lanes per triple.
__attribute__((target("avx512f"))) static double triple_rate512(long iters) {
  __m512d x0 = _mm512_set1_pd(1.0), x1 = _mm512_set1_pd(2.0);
  __m512d c0 = _mm512_set1_pd(0.5), c1 = _mm512_set1_pd(0.25),
          c2 = _mm512_set1_pd(0.125), c3 = _mm512_set1_pd(0.0625);
  __m512d a[8];
  for (int i = 0; i < 8; i++)
    a[i] = _mm512_setzero_pd();
  auto t0 = std::chrono::steady_clock::now();
  for (long it = 0; it < iters; it++) {
    __asm__ volatile("" : "+v"(x0), "+v"(x1));
    __m512d d;
#define TRIPLE(A, X, C)                                                        \
  d = _mm512_sub_pd(X, C);                                                     \
  a[A] = _mm512_add_pd(a[A], _mm512_mul_pd(d, d));
    TRIPLE(0, x0, c0) TRIPLE(1, x1, c0) TRIPLE(2, x0, c1) TRIPLE(3, x1, c1)
    TRIPLE(4, x0, c2) TRIPLE(5, x1, c2) TRIPLE(6, x0, c3) TRIPLE(7, x1, c3)
#undef TRIPLE
  }
  auto t1 = std::chrono::steady_clock::now();
  double sink = 0;
  double lanes[8];
  for (int i = 0; i < 8; i++) {
    _mm512_storeu_pd(lanes, a[i]);
    sink += lanes[0];
  }
  if (sink == 42.0)
    Rprintf(" ");
  return 8.0 * 8.0 * iters / std::chrono::duration<double>(t1 - t0).count();
}
#endif

// Terms per second of the triple on the widest registers this processor
// runs (AVX-512, else AVX2), the best of `rounds` runs, or NA where neither
// can run.
extern "C" SEXP bench_triple_peak(SEXP rounds) {
  double (*rate)(long) = nullptr;
#ifdef BLOCKMEANS_HAVE_AVX2
  if (find_kernel_paths("avx2"))
    rate = triple_rate;
#endif
#ifdef BLOCKMEANS_HAVE_AVX512
  if (find_kernel_paths("avx512"))
    rate = triple_rate512;
#endif
  if (!rate)
    return Rf_ScalarReal(NA_REAL);
  double best = 0;
  for (int r = 0; r < Rf_asInteger(rounds); r++) {
    double v = rate(50000000L);
    if (v > best)
      best = v;
  }
  return Rf_ScalarReal(best);
}
