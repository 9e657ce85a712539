// Blocks on disk for streamed fits (R/store_stream.R): a spill file written
// once with every block as column-major doubles followed by its row norms, and
// a reader that brings the next block into memory on a thread of its own while
// R's thread computes on the current one.
//
//   spill_create(path): a new file (never an existing one, nor through a
//     link), open for reading and writing by this user alone; an external
//     pointer that closes it when collected.
//   spill_append(h, x, norms): writes x then norms at the end of the file;
//     returns list(offset, check): where the block starts and the check
//     value of its bytes.
//   file_reader(path): an external pointer over an existing file, read
//     only (the backing file of a big.matrix, read in place).
//   reader_start(h, x, norms, offsets, lengths, norms_at, check, threads):
//     reads the runs of doubles (`lengths[i]` doubles at byte `offsets[i]`)
//     one after the other into x, then the norms from byte `norms_at`, or, when
//     norms_at is negative, computes them from x (row_norms, the bits of
//     every other norm). With a check value (a string) the bytes read are
//     checked against it; with NA their check value is taken and kept for
//     reader_check(). Runs on a thread of its own, with threads - 1
//     helpers for the reads and the norms; x and norms are kept from the
//     collector until reader_wait().
//   reader_wait(h): waits for the read, looking for an interrupt meanwhile
//     (which stops the read and is raised); returns "" or what went wrong.
//   reader_check(h): the check value taken by the last read (started with
//     NA), "" when it took none.
//   reader_cancel(h): stops a read under way and waits for its thread.
//   spill_free_bytes(dir): the bytes free for this user in dir, NA when the
//     system does not say.
//
// The reading thread touches only the file and the two buffers' memory,
// never R; R's thread does not look at the buffers until reader_wait() has
// joined it.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"
#include "kernels/threads.h"

using namespace blockmeans;

namespace {

#ifdef _WIN32
// Windows has no pread/pwrite: one thread at a time uses a file, so seeking
// first is the same.
long long pread_at(int fd, void *buf, std::size_t n, long long off) {
  if (_lseeki64(fd, off, SEEK_SET) < 0)
    return -1;
  return _read(fd, buf, static_cast<unsigned>(n));
}
long long pwrite_at(int fd, const void *buf, std::size_t n, long long off) {
  if (_lseeki64(fd, off, SEEK_SET) < 0)
    return -1;
  return _write(fd, buf, static_cast<unsigned>(n));
}
const int open_binary = O_BINARY;
const int open_nofollow = 0;
#else
long long pread_at(int fd, void *buf, std::size_t n, long long off) {
  return ::pread(fd, buf, n, static_cast<off_t>(off));
}
long long pwrite_at(int fd, const void *buf, std::size_t n, long long off) {
  return ::pwrite(fd, buf, n, static_cast<off_t>(off));
}
const int open_binary = 0;
const int open_nofollow = O_NOFOLLOW;
#endif

// Reads and writes go in pieces of this many bytes, so that a stop is seen
// soon and the check value is taken while a piece is still in the cache.
const std::size_t piece = std::size_t(1) << 22;

// The check value of a block's bytes: two running sums of its 64-bit words,
// each word mixed first (so that changes of the same bits in several words,
// such as the signs of two values flipped, do not cancel out), the second
// sum of the first's values (so that a moved or swapped word changes it).
// Pieces checked apart are joined in order (join()), with the value of the
// whole in one sweep: the value does not depend on how a block is cut.
struct Check {
  std::uint64_t a = 0, b = 0, words = 0;
  void add(const void *data, std::size_t bytes) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::size_t nw = bytes / 8;
    for (std::size_t i = 0; i < nw; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      w = (w ^ (w >> 31)) * 0x9E3779B185EBCA87ULL;
      w ^= w >> 29;
      a += w;
      b += a;
    }
    words += nw;
  }
  // this piece followed by `next`
  void join(const Check &next) {
    b += next.b + a * next.words;
    a += next.a;
    words += next.words;
  }
  std::string text() const {
    char s[40];
    std::snprintf(s, sizeof s, "%016llx%016llx",
                  static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return s;
  }
};

struct Run {
  long long offset;
  std::size_t doubles;
};

// A piece of a read: `bytes` at `offset` in the file into `to`.
struct Piece {
  char *to;
  long long offset;
  std::size_t bytes;
};

struct Reader {
  int fd = -1;
  std::string path;
  long long end = 0; // the spill's length so far (appends go there)
  std::thread worker;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = true;
  std::string problem;
  SEXP kept = R_NilValue; // the buffers, kept while the thread writes them

  // what the thread reads, set before it starts
  std::vector<Run> runs;
  double *x = nullptr, *norms = nullptr;
  int n = 0, p = 0, threads = 1;
  long long norms_at = -1;
  bool checked = false;  // the check value is taken
  bool compared = false; // and compared with `expect`
  std::string expect;
  std::string taken; // the last check value taken
};

bool stop_requested(void *ctx) {
  return static_cast<Reader *>(ctx)->stop.load();
}

// Reads a piece whole (a read may return less than asked); false with
// `problem` set, or a stop requested, when it could not.
bool read_piece(Reader &r, const Piece &pc, std::string &problem) {
  std::size_t got_all = 0;
  while (got_all < pc.bytes) {
    if (r.stop.load())
      return false;
    long long got = pread_at(r.fd, pc.to + got_all, pc.bytes - got_all,
                             pc.offset + static_cast<long long>(got_all));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      problem =
          std::string("cannot read '") + r.path + "': " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      problem = std::string("'") + r.path + "' is shorter than it was";
      return false;
    }
    got_all += static_cast<std::size_t>(got);
  }
  return true;
}

// The pieces, taken in turn by `threads` threads (the reads of a cold file
// then keep the disk busy, those of a cached one the memory); each piece is
// checked as soon as it is read, while it is in the cache.
bool read_pieces(Reader &r, const std::vector<Piece> &pieces,
                 std::vector<Check> &checks) {
  std::atomic<std::size_t> next(0);
  std::atomic<bool> failed(false);
  std::string problem;
  std::mutex problem_mu;
  auto work = [&]() {
    std::string mine;
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= pieces.size() || failed.load())
        break;
      if (!read_piece(r, pieces[i], mine)) {
        failed.store(true);
        std::lock_guard<std::mutex> lock(problem_mu);
        if (problem.empty())
          problem = mine;
        break;
      }
      if (r.checked)
        checks[i].add(pieces[i].to, pieces[i].bytes);
    }
  };
  std::vector<std::thread> helpers;
  int threads = r.threads;
#ifdef _WIN32
  threads = 1; // a seek and a read are two calls there
#endif
  for (int t = 1; t < threads && static_cast<std::size_t>(t) < pieces.size();
       ++t) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break; // fewer helpers
    }
  }
  work();
  for (std::thread &h : helpers)
    h.join();
  if (!problem.empty())
    r.problem = problem;
  return !failed.load() && !r.stop.load();
}

void read_block(Reader *rp) {
  Reader &r = *rp;
#if defined(POSIX_FADV_WILLNEED)
  // the system reads all the runs ahead at once (a block of a big.matrix
  // is one run per column, far apart in its file), not one after the other
  for (const Run &run : r.runs)
    posix_fadvise(r.fd, static_cast<off_t>(run.offset),
                  static_cast<off_t>(run.doubles * 8), POSIX_FADV_WILLNEED);
#endif
  std::vector<Piece> pieces;
  auto cut = [&pieces](char *to, long long off, std::size_t bytes) {
    for (std::size_t at = 0; at < bytes; at += piece) {
      Piece pc = {to + at, off + static_cast<long long>(at),
                  bytes - at < piece ? bytes - at : piece};
      pieces.push_back(pc);
    }
  };
  char *to = reinterpret_cast<char *>(r.x);
  for (const Run &run : r.runs) {
    cut(to, run.offset, run.doubles * 8);
    to += run.doubles * 8;
  }
  if (r.norms_at >= 0)
    cut(reinterpret_cast<char *>(r.norms), r.norms_at,
        static_cast<std::size_t>(r.n) * 8);
  std::vector<Check> checks(pieces.size());
  bool ok = read_pieces(r, pieces, checks);
  if (ok && r.norms_at < 0) {
    for (int i = 0; i < r.n; ++i)
      r.norms[i] = 0.0;
    Poll poll = {stop_requested, rp, poll_terms, 20};
    ok = threaded_norms(r.x, r.n, r.p, r.norms, r.threads, poll);
  }
  if (ok && r.checked) {
    Check all;
    for (const Check &c : checks)
      all.join(c);
    r.taken = all.text();
    if (r.compared && r.taken != r.expect)
      r.problem = "changed";
  }
  std::lock_guard<std::mutex> lock(r.mu);
  r.done = true;
  r.cv.notify_all();
}

// Joins the thread of a read that has ended (or been told to stop) and lets
// the collector have the buffers again. R's thread only.
void join(Reader &r) {
  if (r.worker.joinable())
    r.worker.join();
  if (r.kept != R_NilValue) {
    R_ReleaseObject(r.kept);
    r.kept = R_NilValue;
  }
}

void cancel(Reader &r) {
  r.stop.store(true);
  join(r);
  r.stop.store(false);
}

void finalize(SEXP ptr) {
  Reader *r = static_cast<Reader *>(R_ExternalPtrAddr(ptr));
  if (!r)
    return;
  cancel(*r);
  if (r->fd >= 0)
    ::close(r->fd);
  delete r;
  R_ClearExternalPtr(ptr);
}

SEXP wrap(Reader *r) {
  SEXP ptr = PROTECT(R_MakeExternalPtr(r, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

Reader &reader_of(SEXP h) {
  check(TYPEOF(h) == EXTPTRSXP && R_ExternalPtrAddr(h) != nullptr,
        "the block reader is closed");
  return *static_cast<Reader *>(R_ExternalPtrAddr(h));
}

const char *path_of(SEXP path) {
  check(TYPEOF(path) == STRSXP && Rf_xlength(path) == 1 &&
            STRING_ELT(path, 0) != NA_STRING,
        "path must be one file name");
  return R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
}

// Opens `path` with `flags` and wraps the descriptor in a reader; `what`
// ("create" or "open") words the error.
SEXP open_reader(SEXP path, int flags, const char *what) {
  const char *file = path_of(path);
  int fd = ::open(file, flags, 0600);
  if (fd < 0)
    Rcpp::stop(std::string("cannot ") + what + " '" + file +
               "': " + std::strerror(errno));
  Reader *r = new Reader;
  r->fd = fd;
  r->path = file;
  return wrap(r);
}

} // namespace

extern "C" SEXP spill_create(SEXP path) {
  BEGIN_RCPP
  return open_reader(
      path, O_RDWR | O_CREAT | O_EXCL | open_binary | open_nofollow, "create");
  END_RCPP
}

extern "C" SEXP file_reader(SEXP path) {
  BEGIN_RCPP
  return open_reader(path, O_RDONLY | open_binary, "open");
  END_RCPP
}

extern "C" SEXP spill_append(SEXP h, SEXP x, SEXP norms) {
  BEGIN_RCPP
  Reader &r = reader_of(h);
  check(TYPEOF(x) == REALSXP && TYPEOF(norms) == REALSXP,
        "x and norms must be doubles");
  cancel(r);
  const long long start = r.end;
  Check sum;
  SEXP parts[2] = {x, norms};
  long long off = start;
  for (SEXP part : parts) {
    const char *from = reinterpret_cast<const char *>(REAL(part));
    std::size_t bytes = static_cast<std::size_t>(Rf_xlength(part)) * 8;
    sum.add(from, bytes);
    while (bytes > 0) {
      std::size_t want = bytes < piece ? bytes : piece;
      long long put = pwrite_at(r.fd, from, want, off);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        Rcpp::stop(std::string("cannot write '") + r.path +
                   "': " + std::strerror(errno));
      from += put;
      off += put;
      bytes -= static_cast<std::size_t>(put);
    }
  }
  r.end = off;
  return Rcpp::List::create(Rcpp::Named("offset") = static_cast<double>(start),
                            Rcpp::Named("check") = sum.text());
  END_RCPP
}

extern "C" SEXP reader_start(SEXP h, SEXP x, SEXP norms, SEXP offsets,
                             SEXP lengths, SEXP norms_at, SEXP expect,
                             SEXP threads) {
  BEGIN_RCPP
  Reader &r = reader_of(h);
  Dims d = matrix_dims(x, "x must be a double matrix");
  check(TYPEOF(x) == REALSXP && writable(x), "x must be a double matrix");
  check(TYPEOF(norms) == REALSXP && Rf_xlength(norms) == d.rows &&
            writable(norms),
        "norms must be a double vector with one element per row");
  check(TYPEOF(offsets) == REALSXP && TYPEOF(lengths) == REALSXP &&
            Rf_xlength(offsets) == Rf_xlength(lengths),
        "offsets and lengths must be doubles of the same length");
  check(TYPEOF(norms_at) == REALSXP && Rf_xlength(norms_at) == 1,
        "norms_at must be one number");
  check(TYPEOF(expect) == STRSXP && Rf_xlength(expect) <= 1,
        "check must be a string, NA or empty");
  thread_count(threads);
  double total = 0;
  for (R_xlen_t i = 0; i < Rf_xlength(lengths); ++i)
    total += REAL(lengths)[i];
  check(total == static_cast<double>(d.rows) * d.cols, "the runs must fill x");
  cancel(r);
  r.runs.clear();
  for (R_xlen_t i = 0; i < Rf_xlength(offsets); ++i) {
    Run run = {static_cast<long long>(REAL(offsets)[i]),
               static_cast<std::size_t>(REAL(lengths)[i])};
    r.runs.push_back(run);
  }
  r.x = REAL(x);
  r.norms = REAL(norms);
  r.n = d.rows;
  r.p = d.cols;
  r.threads = INTEGER(threads)[0];
  r.norms_at = static_cast<long long>(REAL(norms_at)[0]);
  r.checked = Rf_xlength(expect) == 1;
  r.compared = r.checked && STRING_ELT(expect, 0) != NA_STRING;
  r.expect = r.compared ? CHAR(STRING_ELT(expect, 0)) : "";
  r.taken.clear();
  r.problem.clear();
  r.kept = Rf_list2(x, norms);
  R_PreserveObject(r.kept);
  r.done = false;
  try {
    r.worker = std::thread(read_block, &r);
  } catch (...) {
    r.done = true;
    join(r);
    throw;
  }
  return R_NilValue;
  END_RCPP
}

extern "C" SEXP reader_wait(SEXP h) {
  BEGIN_RCPP
  Reader &r = reader_of(h);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.mu);
      if (r.cv.wait_for(lock, std::chrono::milliseconds(20),
                        [&r] { return r.done; }))
        break;
    }
    if (interrupt_pending()) {
      cancel(r);
      raise_interrupt();
    }
  }
  join(r);
  return Rf_mkString(r.problem.c_str());
  END_RCPP
}

extern "C" SEXP reader_check(SEXP h) {
  BEGIN_RCPP
  Reader &r = reader_of(h);
  check(!r.worker.joinable(), "the read is still under way: wait for it first");
  return Rf_mkString(r.taken.c_str());
  END_RCPP
}

extern "C" SEXP reader_cancel(SEXP h) {
  BEGIN_RCPP
  if (TYPEOF(h) == EXTPTRSXP && R_ExternalPtrAddr(h) != nullptr)
    cancel(*static_cast<Reader *>(R_ExternalPtrAddr(h)));
  return R_NilValue;
  END_RCPP
}

extern "C" SEXP reader_close(SEXP h) {
  BEGIN_RCPP
  if (TYPEOF(h) == EXTPTRSXP)
    finalize(h);
  return R_NilValue;
  END_RCPP
}

extern "C" SEXP spill_free_bytes(SEXP dir) {
  BEGIN_RCPP
  const char *path = path_of(dir);
#ifdef _WIN32
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExA(path, &avail, nullptr, nullptr))
    return Rf_ScalarReal(NA_REAL);
  return Rf_ScalarReal(static_cast<double>(avail.QuadPart));
#else
  struct statvfs s;
  if (statvfs(path, &s) != 0)
    return Rf_ScalarReal(NA_REAL);
  return Rf_ScalarReal(static_cast<double>(s.f_bavail) *
                       static_cast<double>(s.f_frsize));
#endif
  END_RCPP
}
