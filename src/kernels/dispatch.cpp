// The kernels' entry points: on x86-64 each asks the processor which path
// to take, on every call (a cheap look-up in the compiler's runtime), so the
// package keeps no state of its own; on aarch64 the NEON path is the only
// vector path and is always taken.
#include "exact_fp.h"

#include "kernels.h"

namespace blockmeans {

bool cpu_has_avx2() {
#ifdef BLOCKMEANS_HAVE_AVX2
  // also checks that the system saves the 256-bit registers
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const char *kernel_isa() {
  if (cpu_has_avx2())
    return "avx2";
#if defined(BLOCKMEANS_HAVE_SSE2)
  return "sse2";
#elif defined(BLOCKMEANS_HAVE_NEON)
  return "neon";
#else
  return "scalar";
#endif
}

bool row_norms(const double *x, int n, int p, double *norms,
               const TermPoll *poll) {
#ifdef BLOCKMEANS_HAVE_AVX2
  if (cpu_has_avx2())
    return row_norms_avx2(x, n, p, norms, poll);
#endif
#if defined(BLOCKMEANS_HAVE_SSE2)
  return row_norms_sse2(x, n, p, norms, poll);
#elif defined(BLOCKMEANS_HAVE_NEON)
  return row_norms_neon(x, n, p, norms, poll);
#else
  return row_norms_scalar(x, n, p, norms, poll);
#endif
}

bool lloyd_pass(const double *x, int n, int p, const double *norms,
                double *centers, int k, double *cn, int *cl, int *nc,
                int na_label, const TermPoll *poll) {
#ifdef BLOCKMEANS_HAVE_AVX2
  if (cpu_has_avx2())
    return lloyd_pass_avx2(x, n, p, norms, centers, k, cn, cl, nc, na_label,
                           poll);
#endif
#if defined(BLOCKMEANS_HAVE_SSE2)
  return lloyd_pass_sse2(x, n, p, norms, centers, k, cn, cl, nc, na_label,
                         poll);
#elif defined(BLOCKMEANS_HAVE_NEON)
  return lloyd_pass_neon(x, n, p, norms, centers, k, cn, cl, nc, na_label,
                         poll);
#else
  return lloyd_pass_scalar(x, n, p, norms, centers, k, cn, cl, nc, na_label,
                           poll);
#endif
}

bool within_ss(const double *x, int n, int p, const double *centers, int k,
               const int *cl, double *wss, const TermPoll *poll) {
#ifdef BLOCKMEANS_HAVE_AVX2
  if (cpu_has_avx2())
    return within_ss_avx2(x, n, p, centers, k, cl, wss, poll);
#endif
#if defined(BLOCKMEANS_HAVE_SSE2)
  return within_ss_sse2(x, n, p, centers, k, cl, wss, poll);
#elif defined(BLOCKMEANS_HAVE_NEON)
  return within_ss_neon(x, n, p, centers, k, cl, wss, poll);
#else
  return within_ss_scalar(x, n, p, centers, k, cl, wss, poll);
#endif
}

void prune_assign(const double *x, int n, int p, const double *centers, int k,
                  const double *drift, const double *other, int *cl,
                  double *bounds, int na_label, int b0, int b1, double *scratch,
                  PruneCounts *counts) {
#ifdef BLOCKMEANS_HAVE_AVX2
  if (cpu_has_avx2())
    return prune_assign_avx2(x, n, p, centers, k, drift, other, cl, bounds,
                             na_label, b0, b1, scratch, counts);
#endif
#if defined(BLOCKMEANS_HAVE_SSE2)
  prune_assign_sse2(x, n, p, centers, k, drift, other, cl, bounds, na_label, b0,
                    b1, scratch, counts);
#elif defined(BLOCKMEANS_HAVE_NEON)
  prune_assign_neon(x, n, p, centers, k, drift, other, cl, bounds, na_label, b0,
                    b1, scratch, counts);
#else
  prune_assign_scalar(x, n, p, centers, k, drift, other, cl, bounds, na_label,
                      b0, b1, scratch, counts);
#endif
}

void prune_pass(const double *x, int n, int p, const double *centers, int k,
                const double *drift, const double *other, int *cl,
                double *bounds, int na_label, int b0, int b1, double *sums,
                int *nc, double *scratch, PruneCounts *counts) {
#ifdef BLOCKMEANS_HAVE_AVX2
  if (cpu_has_avx2())
    return prune_pass_avx2(x, n, p, centers, k, drift, other, cl, bounds,
                           na_label, b0, b1, sums, nc, scratch, counts);
#endif
#if defined(BLOCKMEANS_HAVE_SSE2)
  prune_pass_sse2(x, n, p, centers, k, drift, other, cl, bounds, na_label, b0,
                  b1, sums, nc, scratch, counts);
#elif defined(BLOCKMEANS_HAVE_NEON)
  prune_pass_neon(x, n, p, centers, k, drift, other, cl, bounds, na_label, b0,
                  b1, sums, nc, scratch, counts);
#else
  prune_pass_scalar(x, n, p, centers, k, drift, other, cl, bounds, na_label, b0,
                    b1, sums, nc, scratch, counts);
#endif
}

const RowKernels &row_kernels() {
#ifdef BLOCKMEANS_HAVE_AVX2
  if (cpu_has_avx2())
    return row_kernels_avx2();
#endif
#if defined(BLOCKMEANS_HAVE_SSE2)
  return row_kernels_sse2();
#elif defined(BLOCKMEANS_HAVE_NEON)
  return row_kernels_neon();
#else
  return row_kernels_scalar();
#endif
}

void seed_update(const double *x, int n, int p, const double *cand, int m,
                 int first, const double *tmin, double *d2, int *lab, int b0,
                 int b1, double *scratch) {
#ifdef BLOCKMEANS_HAVE_AVX2
  if (cpu_has_avx2())
    return seed_update_avx2(x, n, p, cand, m, first, tmin, d2, lab, b0, b1,
                            scratch);
#endif
#if defined(BLOCKMEANS_HAVE_SSE2)
  seed_update_sse2(x, n, p, cand, m, first, tmin, d2, lab, b0, b1, scratch);
#elif defined(BLOCKMEANS_HAVE_NEON)
  seed_update_neon(x, n, p, cand, m, first, tmin, d2, lab, b0, b1, scratch);
#else
  seed_update_scalar(x, n, p, cand, m, first, tmin, d2, lab, b0, b1, scratch);
#endif
}

} // namespace blockmeans
