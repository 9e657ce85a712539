// The aarch64 path: two rows per register, like SSE2, with the 32 vector
// registers of aarch64 holding a taller tile.
#include "exact_fp.h"

#include "kernels.h"

#ifdef BLOCKMEANS_HAVE_NEON

#define BLOCKMEANS_TARGET
#include "paths_impl.h"

namespace blockmeans {

// The pass: 4 registers (8 rows) x 4 centers: 16 accumulators, 4 row loads
// and a broadcast within the 32 registers. The bounded pass's scan: 2
// registers (4 rows) x 4 centers, as SSE2: it keeps four vectors per
// register of rows beside the accumulators
const KernelPaths *neon_paths() {
  static const KernelPaths t = PathsOf<NeonOps, 4, 4, 2, 2, 4>::table("neon");
  return &t;
}

} // namespace blockmeans

#else

namespace blockmeans {
const KernelPaths *neon_paths() { return nullptr; }
} // namespace blockmeans

#endif
