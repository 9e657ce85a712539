// The AVX-512 path: eight rows per register, comparisons into mask
// registers. Every function here carries the "avx512f" target (see vec.h);
// the dispatcher takes it only when the processor reports AVX-512F and the
// system saves the 512-bit and mask registers.
#include "exact_fp.h"

#include "kernels.h"

#ifdef BLOCKMEANS_HAVE_AVX512

#define BLOCKMEANS_TARGET BLOCKMEANS_AVX512
#include "paths_impl.h"

namespace blockmeans {

// The pass: 2 registers (16 rows) x 4 centers, as AVX2. With 32 registers
// taller or wider tiles fit (2 x 8, 4 x 4, 3 x 6, 2 x 12, 1 x 16), but none
// measured faster at (1e6, 16..64, 16..64) or (2e5, 8, 256): the pass is
// held by the two floating-point adders (a subtraction and an addition per
// term), not by loads or registers.
const KernelPaths *avx512_paths() {
  static const KernelPaths t =
      PathsOf<Avx512Ops, 2, 4, 2, 2, 4>::table("avx512");
  return &t;
}

} // namespace blockmeans

#else

namespace blockmeans {
const KernelPaths *avx512_paths() { return nullptr; }
} // namespace blockmeans

#endif
