// Numeric kernels of the three routines: plain C++ on column-major pointers,
// with no R header, so that a native test program can call them directly.
//
// Layout: element (i, c) of an r-row matrix lies at i + c * r, with offsets
// computed in 64 bits. Every sum is taken in the order the comments give;
// the order is part of the result, and every path below gives the same bits.
//
// Each kernel has one entry point per instruction set (_scalar everywhere,
// _sse2 on x86-64, _avx2 on x86-64 outside Windows, _neon on aarch64) and a
// dispatcher without suffix that takes the best one: on x86-64 it asks the
// processor on every call, on aarch64 it always takes NEON.
#ifndef BLOCKMEANS_KERNELS_H
#define BLOCKMEANS_KERNELS_H

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BLOCKMEANS_HAVE_SSE2 1
// 64-bit Windows compilers do not align the stack to 32 bytes, and GCC
// spills 256-bit registers with aligned moves there, so AVX2 code can fault.
#if !defined(_WIN32)
#define BLOCKMEANS_HAVE_AVX2 1
#endif
#endif
// aarch64 always has NEON: its path is chosen when the package is built.
#if defined(__aarch64__) && defined(__ARM_NEON) && \
    (defined(__GNUC__) || defined(__clang__))
#define BLOCKMEANS_HAVE_NEON 1
#endif

namespace blockmeans {

typedef std::int64_t index_t;

// Adds the squares of row i of x (n x p) to norms[i], column by column, then
// replaces every norms[i] by its square root (also when p == 0).
void row_norms(const double *x, int n, int p, double *norms);

// One Lloyd pass over x (n x p) against centers (k x p, k >= 1 when n > 0).
//   norms: row norms of x, used only to skip centers that cannot be nearer.
//   cn:    k zeros on entry; receives the center norms.
//   cl:    receives each row's label 1..k, or na_label for a row that has no
//          center at a finite distance.
//   nc:    receives the number of rows per label.
//   centers: overwritten with the means of the rows labelled with each center
//          (NaN for a center that received no row).
// Only labels in 1..k are counted, read back from cl after nc is zeroed.
void lloyd_pass(const double *x, int n, int p, const double *norms,
                double *centers, int k, double *cn, int *cl, int *nc,
                int na_label);

// Within-cluster sums of squares: wss (k zeros on entry) receives, per
// label, the sum over its rows of the whole squared distance to its center.
// Rows whose label is outside 1..k are skipped.
void within_ss(const double *x, int n, int p, const double *centers, int k,
               const int *cl, double *wss);

// Within-cluster sums of squares in the order of stats::kmeans(): rows in
// order, and every squared coordinate difference (x[i,c] - centers[g,c])^2,
// column by column, added to wss[g] on its own. wss holds k zeros on entry;
// rows whose label is outside 1..k are skipped. One portable path.
void within_ss_by_term(const double *x, int n, int p, const double *centers,
                       int k, const int *cl, double *wss);

// The sum of (x[i,c] - center[c])^2 over the elements of x in column-major
// order, added as R's sum() adds: in a long double when `wide` (R's own
// accumulator where it has one), else in a double; infinite beyond the
// double range.
double sum_squares_about(const double *x, int n, int p, const double *center,
                         bool wide);

// True when the processor (and the system) can run the AVX2 path.
bool cpu_has_avx2();

// The path the dispatchers take on this processor: "avx2", "sse2", "neon"
// or "scalar".
const char *kernel_isa();

// The paths themselves, with the dispatchers' contracts.
void row_norms_scalar(const double *x, int n, int p, double *norms);
void lloyd_pass_scalar(const double *x, int n, int p, const double *norms,
                       double *centers, int k, double *cn, int *cl, int *nc,
                       int na_label);
void within_ss_scalar(const double *x, int n, int p, const double *centers,
                      int k, const int *cl, double *wss);

#ifdef BLOCKMEANS_HAVE_SSE2
void row_norms_sse2(const double *x, int n, int p, double *norms);
void lloyd_pass_sse2(const double *x, int n, int p, const double *norms,
                     double *centers, int k, double *cn, int *cl, int *nc,
                     int na_label);
void within_ss_sse2(const double *x, int n, int p, const double *centers,
                    int k, const int *cl, double *wss);
#endif

#ifdef BLOCKMEANS_HAVE_AVX2
// Only to be called when cpu_has_avx2() is true.
void row_norms_avx2(const double *x, int n, int p, double *norms);
void lloyd_pass_avx2(const double *x, int n, int p, const double *norms,
                     double *centers, int k, double *cn, int *cl, int *nc,
                     int na_label);
void within_ss_avx2(const double *x, int n, int p, const double *centers,
                    int k, const int *cl, double *wss);
#endif

#ifdef BLOCKMEANS_HAVE_NEON
void row_norms_neon(const double *x, int n, int p, double *norms);
void lloyd_pass_neon(const double *x, int n, int p, const double *norms,
                     double *centers, int k, double *cn, int *cl, int *nc,
                     int na_label);
void within_ss_neon(const double *x, int n, int p, const double *centers,
                    int k, const int *cl, double *wss);
#endif

} // namespace blockmeans

#endif
