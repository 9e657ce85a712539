// Routines that read a file's bytes natively, fast, for the R layer's checks
// of block files.
//
// file_checksum(path, offsets, lengths): a 64-bit checksum of byte ranges of
// a file, to tell whether a block file read again is the one read first
// (a rewrite of the same size with its time of change put back passes a
// check of size and time). The hash is XXH64 (seed 0) of the ranges'
// bytes taken one after the other: fast (a few GB/s) and every input bit
// changes about half the output bits.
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

bool seek_to(std::FILE *f, double offset) {
#ifdef _WIN32
  return _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

const size_t chunk = 1 << 20;

} // namespace

// Returns the checksum as 16 hex digits, or NA when the file cannot be
// opened or a range runs past its end. `offsets` and `lengths` (doubles,
// whole bytes) give the ranges; NULL for both hashes the whole file.
// Interruptible between megabytes.
extern "C" SEXP file_checksum(SEXP path, SEXP offsets, SEXP lengths) {
  BEGIN_RCPP
  check(TYPEOF(path) == STRSXP && Rf_xlength(path) == 1 &&
            STRING_ELT(path, 0) != NA_STRING,
        "path must be one file name");
  const bool whole = Rf_isNull(offsets) && Rf_isNull(lengths);
  check(whole || (TYPEOF(offsets) == REALSXP && TYPEOF(lengths) == REALSXP &&
                  Rf_xlength(offsets) == Rf_xlength(lengths)),
        "offsets and lengths must be doubles of the same length");
  const R_xlen_t nr = whole ? 0 : Rf_xlength(offsets);
  for (R_xlen_t i = 0; i < nr; i++) {
    const double o = REAL(offsets)[i], l = REAL(lengths)[i];
    check(o >= 0 && l >= 0 && o <= 9e15 && l <= 9e15 && o == static_cast<double>(
              static_cast<long long>(o)) && l == static_cast<double>(
              static_cast<long long>(l)),
          "offsets and lengths must be whole numbers of bytes");
  }
  const char *file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));

  Hash64 hash;
  bool ok;
  {
    OpenFile in(file);
    ok = in.f != nullptr;
    std::vector<unsigned char> buf(ok ? chunk : 0);
    if (whole && ok) {
      size_t got;
      while ((got = std::fread(buf.data(), 1, chunk, in.f)) > 0) {
        hash.update(buf.data(), got);
        if (interrupt_pending())
          raise_interrupt();
      }
      ok = !std::ferror(in.f);
    }
    for (R_xlen_t i = 0; ok && i < nr; i++) {
      ok = seek_to(in.f, REAL(offsets)[i]);
      double left = REAL(lengths)[i];
      while (ok && left > 0) {
        size_t want = left < chunk ? static_cast<size_t>(left) : chunk;
        size_t got = std::fread(buf.data(), 1, want, in.f);
        hash.update(buf.data(), got);
        ok = got == want;
        left -= got;
        if (interrupt_pending())
          raise_interrupt();
      }
    }
  }
  if (!ok)
    return Rf_ScalarString(NA_STRING);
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
