// The choice of kernel paths. On x86-64 the processor is asked once, with
// CPUID, and XGETBV says which registers the system saves on a context
// switch: a path whose registers it does not save would lose them. The
// same build so runs on every x86-64 processor. aarch64 always has NEON.
#include "exact_fp.h"

#include <atomic>
#include <cstring>

#include "kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define BLOCKMEANS_X86_CPUID 1
#endif

namespace blockmeans {

namespace {

struct Cpu {
  bool avx2, avx512;
};

#ifdef BLOCKMEANS_X86_CPUID
// XGETBV without a target attribute: the instruction's bytes.
unsigned long long xcr0() {
  unsigned eax, edx;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}
#endif

Cpu ask_cpu() {
  Cpu cpu = {false, false};
#ifdef BLOCKMEANS_X86_CPUID
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d))
    return cpu;
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
  if (!osxsave || !avx || __get_cpuid_max(0, nullptr) < 7)
    return cpu;
  const unsigned long long x = xcr0();
  // XMM and YMM state; opmask, upper ZMM halves and ZMM16-31 too
  const bool ymm = (x & 0x6) == 0x6, zmm = (x & 0xe6) == 0xe6;
  __cpuid_count(7, 0, a, b, c, d);
  cpu.avx2 = ymm && (b & (1u << 5));
  // AVX-512 Foundation, all the path uses
  cpu.avx512 = cpu.avx2 && zmm && (b & (1u << 16));
#endif
  return cpu;
}

// The runnable tables, best first, found once.
struct Runnable {
  const KernelPaths *paths[5];
  int count;
  Runnable() : count(0) {
    const Cpu cpu = ask_cpu();
    add(cpu.avx512 ? avx512_paths() : nullptr);
    add(cpu.avx2 ? avx2_paths() : nullptr);
    // SSE2 on every x86-64 processor, NEON on every aarch64 one
    add(sse2_paths());
    add(neon_paths());
    add(scalar_paths());
  }
  void add(const KernelPaths *t) {
    if (t)
      paths[count++] = t;
  }
};

const Runnable &runnable() {
  static const Runnable r;
  return r;
}

std::atomic<const KernelPaths *> forced(nullptr);

} // namespace

int runnable_kernel_paths(const KernelPaths **out, int max) {
  const Runnable &r = runnable();
  for (int i = 0; i < r.count && i < max; i++)
    out[i] = r.paths[i];
  return r.count;
}

const KernelPaths *find_kernel_paths(const char *name) {
  const Runnable &r = runnable();
  for (int i = 0; i < r.count; i++)
    if (std::strcmp(r.paths[i]->name, name) == 0)
      return r.paths[i];
  return nullptr;
}

void force_kernel_paths(const KernelPaths *path) { forced.store(path); }

const KernelPaths &kernel_paths() {
  const KernelPaths *f = forced.load(std::memory_order_relaxed);
  return f ? *f : *runnable().paths[0];
}

const char *kernel_isa() { return kernel_paths().name; }

const RowKernels &row_kernels() { return kernel_paths().rows; }

bool row_norms(const double *x, int n, int p, double *norms, const Poll *poll) {
  return kernel_paths().row_norms(x, n, p, norms, poll);
}

bool lloyd_pass(const double *x, int n, int p, const double *norms,
                double *centers, int k, double *cn, int *cl, int *nc,
                int na_label, const Poll *poll) {
  return kernel_paths().lloyd_pass(x, n, p, norms, centers, k, cn, cl, nc,
                                   na_label, poll);
}

bool within_ss(const double *x, int n, int p, const double *centers, int k,
               const int *cl, double *wss, const Poll *poll) {
  return kernel_paths().within_ss(x, n, p, centers, k, cl, wss, poll);
}

void prune_assign(const double *x, int n, int p, const double *centers, int k,
                  const double *drift, const double *other, int *cl,
                  double *bounds, int na_label, int b0, int b1, double *scratch,
                  PruneCounts *counts) {
  kernel_paths().prune_assign(x, n, p, centers, k, drift, other, cl, bounds,
                              na_label, b0, b1, scratch, counts);
}

void prune_pass(const double *x, int n, int p, const double *centers, int k,
                const double *drift, const double *other, int *cl,
                double *bounds, int na_label, int b0, int b1, double *sums,
                int *nc, double *scratch, PruneCounts *counts) {
  kernel_paths().prune_pass(x, n, p, centers, k, drift, other, cl, bounds,
                            na_label, b0, b1, sums, nc, scratch, counts);
}

void seed_update(const double *x, int n, int p, const double *cand, int m,
                 int first, const double *tmin, double *d2, int *lab, int b0,
                 int b1, double *scratch) {
  kernel_paths().seed_update(x, n, p, cand, m, first, tmin, d2, lab, b0, b1,
                             scratch);
}

} // namespace blockmeans
