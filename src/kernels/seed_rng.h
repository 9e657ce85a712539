// R's default uniform generator (RNGkind "Mersenne-Twister") as R's
// unif_rand() runs it, on a state held here: the same doubles in the same
// order, and the same state after them, as the state .Random.seed gives
// (its words 1 .. 625: the position mti, then the 624 words). One call per
// batch of 624 in place of a call per draw; no R header, so the starts can
// draw into their own buffers.
#ifndef BLOCKMEANS_SEED_RNG_H
#define BLOCKMEANS_SEED_RNG_H

#include <cstdint>
#include <cstring>

namespace blockmeans {

class MersenneR {
public:
  static const int N = 624;

  // from .Random.seed[2:626] (mti then the words); false when R would not
  // run the words as they stand (all zero: R seeds afresh from the clock;
  // mti 625: R seeds with 4357 first), the caller then draws through R
  bool load(const int *seed) {
    mti_ = seed[0];
    bool any = false;
    for (int j = 0; j < N; j++) {
      mt_[j] = static_cast<std::uint32_t>(seed[1 + j]);
      any = any || mt_[j] != 0;
    }
    // R's fix-up of a damaged position
    if (mti_ <= 0)
      mti_ = N;
    for (int j = 0; j < N; j++)
      out_[j] = uniform(mt_[j]);
    return any && mti_ != N + 1;
  }

  void save(int *seed) const {
    seed[0] = mti_;
    for (int j = 0; j < N; j++)
      seed[1 + j] = static_cast<int>(mt_[j]);
  }

  // the next n uniforms into u, in (0, 1) as unif_rand() gives them
  void fill(double *u, int n) {
    int i = 0;
    while (i < n) {
      if (mti_ >= N)
        refill();
      int take = N - mti_;
      if (take > n - i)
        take = n - i;
      std::memcpy(u + i, out_ + mti_, sizeof(double) * take);
      mti_ += take;
      i += take;
    }
  }

private:
  static const int M = 397;
  std::uint32_t mt_[N];
  int mti_ = N;
  // the doubles of the words as they stand (valid once refill() ran)
  double out_[N];

  static std::uint32_t twist(std::uint32_t a, std::uint32_t b,
                             std::uint32_t c) {
    const std::uint32_t y = (a & 0x80000000u) | (b & 0x7fffffffu);
    return c ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
  }

  // the next 624 words, as MT_genrand() makes them when mti reaches N,
  // and their uniforms; loops of whole multiples of 4 (227 = 224 + 3), so
  // that the compiler may run them on vectors
  void refill() {
    for (int kk = 0; kk < 224; kk++)
      mt_[kk] = twist(mt_[kk], mt_[kk + 1], mt_[kk + M]);
    for (int kk = 224; kk < N - M; kk++)
      mt_[kk] = twist(mt_[kk], mt_[kk + 1], mt_[kk + M]);
    for (int kk = N - M; kk < N - 1; kk++)
      mt_[kk] = twist(mt_[kk], mt_[kk + 1], mt_[kk + (M - N)]);
    mt_[N - 1] = twist(mt_[N - 1], mt_[0], mt_[M - 1]);
    for (int j = 0; j < N; j++)
      out_[j] = uniform(mt_[j]);
    mti_ = 0;
  }

  // MT_genrand()'s tempering and its double y * 2^-32, then R's fixup()
  // that keeps 0 out (1 cannot come: y < 2^32). The double of y is built
  // from its bits (2^52 + y, less 2^52: both exact), the same value as a
  // conversion, with integer operations that vectors have.
  static double uniform(std::uint32_t y) {
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    const std::uint64_t bits = 0x4330000000000000u | y;
    double big, x;
    std::memcpy(&big, &bits, sizeof big);
    x = (big - 4503599627370496.0) * 2.3283064365386963e-10;
    // 0.5 / (2^32 - 1), R's value for 0, put in by a mask (no branch)
    const double low = 0.5 * 2.328306437080797e-10;
    std::uint64_t xb, lb;
    std::memcpy(&xb, &x, sizeof xb);
    std::memcpy(&lb, &low, sizeof lb);
    const std::uint64_t zero = 0u - static_cast<std::uint64_t>(y == 0);
    xb = (xb & ~zero) | (lb & zero);
    std::memcpy(&x, &xb, sizeof x);
    return x;
  }
};

} // namespace blockmeans

#endif
