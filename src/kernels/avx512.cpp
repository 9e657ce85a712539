// The AVX-512 path (not built yet).
#include "exact_fp.h"

#include "kernels.h"

namespace blockmeans {
const KernelPaths *avx512_paths() { return nullptr; }
} // namespace blockmeans
