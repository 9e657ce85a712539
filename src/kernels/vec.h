// Lane-wise operations on W doubles, one set per instruction set, for the
// kernel templates in *_impl.h. A lane always holds one row, and every
// operation works on each lane alone, so a vector path does per row exactly
// the operations of a scalar loop, in the same order.
//
// Included by the instruction-set sources after exact_fp.h. Everything here
// has internal linkage: each source compiles its own copy for its own target.
#ifndef BLOCKMEANS_VEC_H
#define BLOCKMEANS_VEC_H

#include <cmath>
#include <limits>

#include "kernels.h"

#ifdef BLOCKMEANS_HAVE_SSE2
#include <immintrin.h>
#endif
#ifdef BLOCKMEANS_HAVE_NEON
#include <arm_neon.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define BLOCKMEANS_PREFETCH(p) __builtin_prefetch(p)
#define BLOCKMEANS_NOINLINE __attribute__((noinline))
#else
#define BLOCKMEANS_PREFETCH(p) ((void)0)
#define BLOCKMEANS_NOINLINE
#endif

// Loops over the lanes, rows and centers of a tile have a fixed count and
// must be unrolled completely, so that the tile lives in registers.
#if defined(__clang__)
#define BLOCKMEANS_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define BLOCKMEANS_UNROLL _Pragma("GCC unroll 16")
#else
#define BLOCKMEANS_UNROLL
#endif

namespace blockmeans {
namespace {

// One row at a time; also the tail of the vector paths.
struct ScalarOps {
  typedef double vec;
  typedef bool mask;
  static const int W = 1;
  static const bool copy_lanes = false;
  static const bool mask_regs = false;
  static mask and_not(mask a, mask b) { return !a && b; }
  static vec load(const double *p) { return *p; }
  static void store(double *p, vec v) { *p = v; }
  static vec set1(double v) { return v; }
  static vec bcast(const double *p) { return *p; }
  static vec gather(const double *base, const int *idx) { return base[*idx]; }
  static vec add(vec a, vec b) { return a + b; }
  static vec sub(vec a, vec b) { return a - b; }
  static vec mul(vec a, vec b) { return a * b; }
  // correctly rounded, as IEEE 754 asks of every square root
  static vec sqrt(vec a) { return std::sqrt(a); }
  // ordered: false when either side is NaN
  static mask gt(vec a, vec b) { return a > b; }
  // NaN in the lanes where m holds, a elsewhere
  static vec nan_where(mask m, vec a) {
    return m ? std::numeric_limits<double>::quiet_NaN() : a;
  }
  static bool all(mask m) { return m; }
  static vec select(mask m, vec a, vec b) { return m ? a : b; }
  // a where a < b (ordered), else b: the smaller, keeping b on NaN and on
  // equal values
  static vec min_of(vec a, vec b) { return a < b ? a : b; }
  // W vectors of W rows each (one column per vector) become W vectors of W
  // columns each (one row per vector): one row is already its own row
  static void transpose(vec *) {}
};

#ifdef BLOCKMEANS_HAVE_SSE2
// x86-64 always has SSE2, so these need no target attribute.
struct Sse2Ops {
  typedef __m128d vec;
  typedef __m128d mask;
  static const int W = 2;
  // SSE2 broadcasts a value from memory with a load and a shuffle, and the
  // shuffles compete with the arithmetic: the pass reads a copy of the
  // centers with each value already in both lanes (lloyd_impl.h)
  static const bool copy_lanes = true;
  static const bool mask_regs = false;
  static mask and_not(mask a, mask b) { return _mm_andnot_pd(a, b); }
  static vec load(const double *p) { return _mm_loadu_pd(p); }
  static void store(double *p, vec v) { _mm_storeu_pd(p, v); }
  static vec set1(double v) { return _mm_set1_pd(v); }
  static vec bcast(const double *p) { return _mm_load1_pd(p); }
  static vec gather(const double *base, const int *idx) {
    return _mm_set_pd(base[idx[1]], base[idx[0]]);
  }
  static vec add(vec a, vec b) { return _mm_add_pd(a, b); }
  static vec sub(vec a, vec b) { return _mm_sub_pd(a, b); }
  static vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
  static vec sqrt(vec a) { return _mm_sqrt_pd(a); }
  // CMPLTPD with swapped operands: an ordered predicate, false on NaN
  static mask gt(vec a, vec b) { return _mm_cmpgt_pd(a, b); }
  // a true mask has every bit set: a NaN
  static vec nan_where(mask m, vec a) { return _mm_or_pd(m, a); }
  static bool all(mask m) { return _mm_movemask_pd(m) == 3; }
  static vec select(mask m, vec a, vec b) {
    return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
  }
  // MINPD is a < b ? a : b, lane by lane
  static vec min_of(vec a, vec b) { return _mm_min_pd(a, b); }
  // 2 x 2: the first lanes of both columns, then the second lanes
  static void transpose(vec *v) {
    vec r0 = _mm_unpacklo_pd(v[0], v[1]), r1 = _mm_unpackhi_pd(v[0], v[1]);
    v[0] = r0;
    v[1] = r1;
  }
};
#endif

#ifdef BLOCKMEANS_HAVE_AVX2
// Only "avx2": with "fma" in the target the compiler could fuse a multiply
// and an add into one rounding (the pragma of exact_fp.h forbids it too).
#define BLOCKMEANS_AVX2 __attribute__((target("avx2")))
struct Avx2Ops {
  typedef __m256d vec;
  typedef __m256d mask;
  static const int W = 4;
  // VBROADCASTSD reads the centers from L1; a copy with four lanes per
  // value is four times larger and measured no faster
  static const bool copy_lanes = false;
  static const bool mask_regs = false;
  BLOCKMEANS_AVX2 static mask and_not(mask a, mask b) {
    return _mm256_andnot_pd(a, b);
  }
  BLOCKMEANS_AVX2 static vec load(const double *p) {
    return _mm256_loadu_pd(p);
  }
  BLOCKMEANS_AVX2 static void store(double *p, vec v) {
    _mm256_storeu_pd(p, v);
  }
  BLOCKMEANS_AVX2 static vec set1(double v) { return _mm256_set1_pd(v); }
  BLOCKMEANS_AVX2 static vec bcast(const double *p) {
    return _mm256_broadcast_sd(p);
  }
  BLOCKMEANS_AVX2 static vec gather(const double *base, const int *idx) {
    // the masked form with every lane on: the plain one starts from an
    // undefined register, which GCC warns about
    __m256d on = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(
        _mm256_setzero_pd(), base,
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(idx)), on, 8);
  }
  BLOCKMEANS_AVX2 static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
  BLOCKMEANS_AVX2 static vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
  BLOCKMEANS_AVX2 static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
  BLOCKMEANS_AVX2 static vec sqrt(vec a) { return _mm256_sqrt_pd(a); }
  // ordered, quiet: false on NaN, like the scalar a > b
  BLOCKMEANS_AVX2 static mask gt(vec a, vec b) {
    return _mm256_cmp_pd(a, b, _CMP_GT_OQ);
  }
  // a true mask has every bit set: a NaN
  BLOCKMEANS_AVX2 static vec nan_where(mask m, vec a) {
    return _mm256_or_pd(m, a);
  }
  BLOCKMEANS_AVX2 static bool all(mask m) {
    return _mm256_movemask_pd(m) == 15;
  }
  BLOCKMEANS_AVX2 static vec select(mask m, vec a, vec b) {
    return _mm256_blendv_pd(b, a, m);
  }
  // VMINPD is a < b ? a : b, lane by lane
  BLOCKMEANS_AVX2 static vec min_of(vec a, vec b) {
    return _mm256_min_pd(a, b);
  }
  // 4 x 4: pairs within each 128-bit half, then the halves
  BLOCKMEANS_AVX2 static void transpose(vec *v) {
    vec t0 = _mm256_unpacklo_pd(v[0], v[1]),
        t1 = _mm256_unpackhi_pd(v[0], v[1]),
        t2 = _mm256_unpacklo_pd(v[2], v[3]),
        t3 = _mm256_unpackhi_pd(v[2], v[3]);
    v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};
#endif

#ifdef BLOCKMEANS_HAVE_AVX512
// Only "avx512f", for the same reason as AVX2 leaves out "fma" (and the
// pragma of exact_fp.h forbids fusing where the target implies FMA, as
// clang's "avx512f" does). Comparisons give 8-bit masks, one bit per lane.
#define BLOCKMEANS_AVX512 __attribute__((target("avx512f")))
struct Avx512Ops {
  typedef __m512d vec;
  typedef __mmask8 mask;
  static const int W = 8;
  // a broadcast from memory is part of the subtraction that uses it
  static const bool copy_lanes = false;
  // comparisons give masks in k registers, and selections take them
  static const bool mask_regs = true;
  // (not a) and b
  BLOCKMEANS_AVX512 static mask and_not(mask a, mask b) {
    return static_cast<mask>(~a & b);
  }
  BLOCKMEANS_AVX512 static vec load(const double *p) {
    return _mm512_loadu_pd(p);
  }
  BLOCKMEANS_AVX512 static void store(double *p, vec v) {
    _mm512_storeu_pd(p, v);
  }
  BLOCKMEANS_AVX512 static vec set1(double v) { return _mm512_set1_pd(v); }
  BLOCKMEANS_AVX512 static vec bcast(const double *p) {
    return _mm512_set1_pd(*p);
  }
  BLOCKMEANS_AVX512 static vec gather(const double *base, const int *idx) {
    return _mm512_mask_i32gather_pd(
        _mm512_setzero_pd(), 0xFF,
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(idx)), base, 8);
  }
  BLOCKMEANS_AVX512 static vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
  BLOCKMEANS_AVX512 static vec sub(vec a, vec b) { return _mm512_sub_pd(a, b); }
  BLOCKMEANS_AVX512 static vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
  // Some intrinsics are given as their masked forms with every lane on:
  // GCC 12 builds the plain ones on an undefined register and warns
  BLOCKMEANS_AVX512 static vec sqrt(vec a) {
    return _mm512_mask_sqrt_pd(a, 0xFF, a);
  }
  // ordered, quiet: false on NaN, like the scalar a > b
  BLOCKMEANS_AVX512 static mask gt(vec a, vec b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ);
  }
  // the NaN with every bit set, as the other x86 paths make it
  BLOCKMEANS_AVX512 static vec nan_where(mask m, vec a) {
    return _mm512_mask_blend_pd(m, a,
                                _mm512_castsi512_pd(_mm512_set1_epi64(-1)));
  }
  BLOCKMEANS_AVX512 static bool all(mask m) { return m == 0xFF; }
  BLOCKMEANS_AVX512 static vec select(mask m, vec a, vec b) {
    return _mm512_mask_blend_pd(m, b, a);
  }
  // VMINPD is a < b ? a : b, lane by lane
  BLOCKMEANS_AVX512 static vec min_of(vec a, vec b) {
    return _mm512_mask_min_pd(b, 0xFF, a, b);
  }
  template <int Imm> BLOCKMEANS_AVX512 static vec shuffle2(vec a, vec b) {
    return _mm512_mask_shuffle_f64x2(a, 0xFF, a, b, Imm);
  }
  // 8 x 8: pairs of columns within each 128-bit quarter, then quarters of
  // two vectors, then of two of those
  BLOCKMEANS_AVX512 static void transpose(vec *v) {
    vec t[8], u[8];
    BLOCKMEANS_UNROLL
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm512_mask_unpacklo_pd(v[i], 0xFF, v[i], v[i + 1]);
      t[i + 1] = _mm512_mask_unpackhi_pd(v[i], 0xFF, v[i], v[i + 1]);
    }
    // u[0]: rows 0 and 4 of columns 0-3, u[1]: rows 2 and 6, u[2]: rows 1
    // and 5, u[3]: rows 3 and 7; u[4..7] the same for columns 4-7
    BLOCKMEANS_UNROLL
    for (int h = 0; h < 8; h += 4) {
      u[h] = shuffle2<0x88>(t[h], t[h + 2]);
      u[h + 1] = shuffle2<0xDD>(t[h], t[h + 2]);
      u[h + 2] = shuffle2<0x88>(t[h + 1], t[h + 3]);
      u[h + 3] = shuffle2<0xDD>(t[h + 1], t[h + 3]);
    }
    v[0] = shuffle2<0x88>(u[0], u[4]);
    v[4] = shuffle2<0xDD>(u[0], u[4]);
    v[2] = shuffle2<0x88>(u[1], u[5]);
    v[6] = shuffle2<0xDD>(u[1], u[5]);
    v[1] = shuffle2<0x88>(u[2], u[6]);
    v[5] = shuffle2<0xDD>(u[2], u[6]);
    v[3] = shuffle2<0x88>(u[3], u[7]);
    v[7] = shuffle2<0xDD>(u[3], u[7]);
  }
};
#endif

#ifdef BLOCKMEANS_HAVE_NEON
// aarch64 always has NEON (Advanced SIMD), so these need no target
// attribute. The compilers implement the arithmetic intrinsics as plain
// vector operators, which they would fuse into FMLA without the pragma of
// exact_fp.h.
struct NeonOps {
  typedef float64x2_t vec;
  typedef uint64x2_t mask;
  static const int W = 2;
  // LD1R loads a value into both lanes in one instruction
  static const bool copy_lanes = false;
  static const bool mask_regs = false;
  static mask and_not(mask a, mask b) { return vbicq_u64(b, a); }
  static vec load(const double *p) { return vld1q_f64(p); }
  static void store(double *p, vec v) { vst1q_f64(p, v); }
  static vec set1(double v) { return vdupq_n_f64(v); }
  static vec bcast(const double *p) { return vld1q_dup_f64(p); }
  static vec gather(const double *base, const int *idx) {
    return vcombine_f64(vld1_f64(base + idx[0]), vld1_f64(base + idx[1]));
  }
  static vec add(vec a, vec b) { return vaddq_f64(a, b); }
  static vec sub(vec a, vec b) { return vsubq_f64(a, b); }
  static vec mul(vec a, vec b) { return vmulq_f64(a, b); }
  static vec sqrt(vec a) { return vsqrtq_f64(a); }
  // FCMGT: an ordered predicate, false on NaN
  static mask gt(vec a, vec b) { return vcgtq_f64(a, b); }
  // a true mask has every bit set: a NaN
  static vec nan_where(mask m, vec a) {
    return vreinterpretq_f64_u64(vorrq_u64(m, vreinterpretq_u64_f64(a)));
  }
  static bool all(mask m) {
    return vminvq_u32(vreinterpretq_u32_u64(m)) == 0xFFFFFFFFu;
  }
  static vec select(mask m, vec a, vec b) { return vbslq_f64(m, a, b); }
  // not FMIN, which gives NaN when either side is NaN: a < b ? a : b with
  // an ordered compare, as MINPD does
  static vec min_of(vec a, vec b) { return vbslq_f64(vcltq_f64(a, b), a, b); }
  // 2 x 2: the first lanes of both columns, then the second lanes
  static void transpose(vec *v) {
    vec r0 = vzip1q_f64(v[0], v[1]), r1 = vzip2q_f64(v[0], v[1]);
    v[0] = r0;
    v[1] = r1;
  }
};
#endif

} // namespace
} // namespace blockmeans

#endif
