// The x86-64 baseline path: two rows per register.
#include "exact_fp.h"

#include "kernels.h"

#ifdef BLOCKMEANS_HAVE_SSE2

#define BLOCKMEANS_TARGET
#include "paths_impl.h"

namespace blockmeans {

// The pass: 2 registers (4 rows) x 4 centers: 8 accumulators, 2 row loads
// and a broadcast within the 16 registers
const KernelPaths *sse2_paths() {
  static const KernelPaths t = PathsOf<Sse2Ops, 2, 4, 2, 2, 4>::table("sse2");
  return &t;
}

} // namespace blockmeans

#else

namespace blockmeans {
const KernelPaths *sse2_paths() { return nullptr; }
} // namespace blockmeans

#endif
