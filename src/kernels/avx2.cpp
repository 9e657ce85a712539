// The AVX2 path: four rows per register. Every function here carries the
// "avx2" target (and not "fma", see vec.h); the dispatcher calls it only
// when the processor reports AVX2.
#include "exact_fp.h"

#include "kernels.h"

#ifdef BLOCKMEANS_HAVE_AVX2

#define BLOCKMEANS_TARGET BLOCKMEANS_AVX2
#include "paths_impl.h"

namespace blockmeans {

// The pass: 2 registers (8 rows) x 4 centers: 8 accumulators, 2 row loads
// and a broadcast within the 16 registers; each loaded value serves 4 or 2
// sub-multiply-add triples
const KernelPaths *avx2_paths() {
  static const KernelPaths t = PathsOf<Avx2Ops, 2, 4, 2, 2, 4>::table("avx2");
  return &t;
}

} // namespace blockmeans

#else

namespace blockmeans {
const KernelPaths *avx2_paths() { return nullptr; }
} // namespace blockmeans

#endif
