// Native reads for the R layer's checks of block files.
//
// data_checksum(x): a 64-bit checksum of the values of a double vector (a
// block as read), to tell whether a block file read again gives the block
// read first (a rewrite of the same size with its time of change put back
// passes a check of size and time). The hash is XXH64 (seed 0) of the
// values' 64-bit patterns taken as little-endian bytes, so every machine
// gives the same checksum: fast (several GB/s) and every input bit changes
// about half the output bits.
//
// file_count_byte(path, byte): how often a byte occurs in a file (the lines
// of a text file).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "boundary.h"
#include "interrupt.h"

using namespace blockmeans;

namespace {

const uint64_t P1 = 0x9E3779B185EBCA87ULL;
const uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
const uint64_t P3 = 0x165667B19E3779F9ULL;
const uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
const uint64_t P5 = 0x27D4EB2F165667C5ULL;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// little-endian reads, whatever the machine's order
inline uint64_t read64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}
inline uint64_t read32(const unsigned char *p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
         static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24;
}

inline uint64_t round64(uint64_t acc, uint64_t input) {
  acc += input * P2;
  return rotl(acc, 31) * P1;
}
inline uint64_t merge64(uint64_t acc, uint64_t v) {
  acc ^= round64(0, v);
  return acc * P1 + P4;
}

// XXH64 fed in pieces of any size: whole 32-byte stripes go through the
// four lanes, the rest waits in `tail`.
class Hash64 {
public:
  Hash64() : v1_(P1 + P2), v2_(P2), v3_(0), v4_(0 - P1), total_(0), held_(0) {}

  void update(const unsigned char *p, size_t n) {
    total_ += n;
    if (held_ + n < 32) {
      std::memcpy(tail_ + held_, p, n);
      held_ += n;
      return;
    }
    if (held_) {
      size_t fill = 32 - held_;
      std::memcpy(tail_ + held_, p, fill);
      stripe(tail_);
      p += fill;
      n -= fill;
      held_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32)
      stripe(p);
    std::memcpy(tail_, p, n);
    held_ = n;
  }

  uint64_t digest() const {
    uint64_t h;
    if (total_ >= 32) {
      h = rotl(v1_, 1) + rotl(v2_, 7) + rotl(v3_, 12) + rotl(v4_, 18);
      h = merge64(h, v1_);
      h = merge64(h, v2_);
      h = merge64(h, v3_);
      h = merge64(h, v4_);
    } else {
      h = P5;
    }
    h += total_;
    const unsigned char *p = tail_;
    size_t n = held_;
    for (; n >= 8; p += 8, n -= 8)
      h = rotl(h ^ round64(0, read64(p)), 27) * P1 + P4;
    if (n >= 4) {
      h = rotl(h ^ (read32(p) * P1), 23) * P2 + P3;
      p += 4;
      n -= 4;
    }
    for (; n > 0; p++, n--)
      h = rotl(h ^ (*p * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
  }

  // The 64-bit words as their little-endian bytes would be hashed; only on
  // a fresh hash.
  void update_words(const uint64_t *w, size_t n) {
    total_ += 8 * n;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      v1_ = round64(v1_, w[i]);
      v2_ = round64(v2_, w[i + 1]);
      v3_ = round64(v3_, w[i + 2]);
      v4_ = round64(v4_, w[i + 3]);
    }
    for (; i < n; i++)
      for (int b = 0; b < 8; b++)
        tail_[held_++] = static_cast<unsigned char>(w[i] >> (8 * b));
  }

private:
  void stripe(const unsigned char *p) {
    v1_ = round64(v1_, read64(p));
    v2_ = round64(v2_, read64(p + 8));
    v3_ = round64(v3_, read64(p + 16));
    v4_ = round64(v4_, read64(p + 24));
  }

  uint64_t v1_, v2_, v3_, v4_, total_;
  unsigned char tail_[32];
  size_t held_;
};

// Closes the file however the routine is left (an interrupt throws).
struct OpenFile {
  std::FILE *f;
  explicit OpenFile(const char *path) : f(std::fopen(path, "rb")) {}
  ~OpenFile() {
    if (f)
      std::fclose(f);
  }
};

const size_t chunk = 1 << 20;

} // namespace

// data_checksum(x): the checksum of the double vector x (any attributes
// aside) as 16 hex digits; of a raw vector, XXH64 of its bytes.
// Interruptible between megabytes.
extern "C" SEXP data_checksum(SEXP x) {
  BEGIN_RCPP
  check(TYPEOF(x) == REALSXP || TYPEOF(x) == RAWSXP,
        "x must be a double or raw vector");
  Hash64 hash;
  if (TYPEOF(x) == RAWSXP) {
    hash.update(RAW(x), Rf_xlength(x));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(hash.digest()));
    return Rf_mkString(hex);
  }
  const double *v = REAL(x);
  const R_xlen_t n = Rf_xlength(x);
  std::vector<uint64_t> words(n < 4096 ? n : 4096);
  for (R_xlen_t i = 0; i < n;) {
    const R_xlen_t m = n - i < 4096 ? n - i : 4096;
    std::memcpy(words.data(), v + i, m * sizeof(double));
    // a partial stripe only at the end: 4096 is a whole number of stripes
    hash.update_words(words.data(), m);
    i += m;
    if ((i & ((1 << 17) - 1)) == 0 && interrupt_pending())
      raise_interrupt();
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(hash.digest()));
  return Rf_mkString(hex);
  END_RCPP
}

// file_count_byte(path, byte): how many times the byte (a whole number
// 0-255) occurs in the file, as a double, NA when it cannot be read; with
// memchr, to count the lines of a text file at memory speed.
// Interruptible between megabytes.
extern "C" SEXP file_count_byte(SEXP path, SEXP byte) {
  BEGIN_RCPP
  check(TYPEOF(path) == STRSXP && Rf_xlength(path) == 1 &&
            STRING_ELT(path, 0) != NA_STRING,
        "path must be one file name");
  check(TYPEOF(byte) == INTSXP && Rf_xlength(byte) == 1 &&
            INTEGER(byte)[0] >= 0 && INTEGER(byte)[0] <= 255,
        "byte must be a whole number from 0 to 255");
  const int target = INTEGER(byte)[0];
  const char *file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  double count = 0;
  bool ok;
  {
    OpenFile in(file);
    ok = in.f != nullptr;
    std::vector<unsigned char> buf(ok ? chunk : 0);
    size_t got;
    while (ok && (got = std::fread(buf.data(), 1, chunk, in.f)) > 0) {
      const unsigned char *p = buf.data(), *end = p + got;
      size_t n = 0;
      while ((p = static_cast<const unsigned char *>(
                  std::memchr(p, target, end - p))) != nullptr) {
        n++;
        p++;
      }
      count += n;
      if (interrupt_pending())
        raise_interrupt();
    }
    ok = ok && !std::ferror(in.f);
  }
  return Rf_ScalarReal(ok ? count : NA_REAL);
  END_RCPP
}
