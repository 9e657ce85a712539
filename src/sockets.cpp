// Sockets of this process's own.
//
// socket_no_delay(port, local): turns TCP_NODELAY on for the connected TCP
// sockets of this process whose own port (local = TRUE) or whose peer's
// port (local = FALSE) is `port`, and returns how many it set. A socket
// cluster's connections are found so: on the caller, the connections
// accepted on the port the workers dialled; on a worker, its connection to
// that port. Without it the sockets hold a message of more than one
// connection write (4 KB) back until the other end acknowledges the first
// part, some 40 ms, in every request and reply. Nothing on Windows.
//
// The wire to the workers that blockmeans starts (not on Windows, where
// they use R's socket connections): descriptors of this process, all
// non-blocking and closed on exec (an R process started meanwhile does not
// inherit them), every wait in poll() slices of at most 0.1 s between
// which a Ctrl-C is taken (R_CheckUserInterrupt(), on R's thread: these
// are .Call routines), so that no wait on a worker outlasts a Ctrl-C.
// - wire_pair(): a connected pair of Unix sockets, made before a fork: the
//   fork keeps one end, the caller the other; nothing listens anywhere.
// - wire_listen(port): a TCP socket listening on 127.0.0.1 only, on `port`
//   (0: one the system picks); c(fd, port).
// - wire_accept(fd): a connection waiting on listening socket `fd`, or -1.
// - wire_connect(port): a connection to 127.0.0.1:`port` (a worker's).
// - wire_ready(fds, seconds): which of `fds` can be read (or have ended)
//   within `seconds`.
// - wire_take(fd, n): at most `n` bytes that have come on `fd`, without
//   waiting; NULL when the connection has ended.
// - wire_write(fd, bytes, seconds): writes `bytes`; an error when that
//   takes longer than `seconds` or the connection fails.
// - wire_send(fd, object, seconds): writes `object` serialized (R's
//   binary format, as serialize(xdr = FALSE)) as it is serialized, in
//   chunks each after its length (8 bytes), then a length 0: no copy of a
//   large request is made in memory. An error as for wire_write().
// - wire_recv(fd, seconds): the next object wire_send() wrote,
//   unserialized as it comes (no copy either); an error when it has not
//   come whole within `seconds` or the connection ends.
// - wire_close(fd).
// A message cut short by an interrupt leaves its wire out of step: the
// caller takes that worker as lost.
#include <R_ext/Utils.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

extern "C" SEXP socket_no_delay(SEXP port_, SEXP local_) {
  int count = 0;
#ifndef _WIN32
  const int port = Rf_asInteger(port_);
  const bool local = Rf_asLogical(local_) == TRUE;
  long top = sysconf(_SC_OPEN_MAX);
  // R's connections take low descriptors; a huge limit is not scanned whole
  if (top < 0 || top > 16384)
    top = 16384;
  for (int fd = 0; fd < top; fd++) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_STREAM)
      continue;
    sockaddr_storage own, peer;
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    // connected sockets only (not the listening one)
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
      continue;
    const sockaddr_storage &a = local ? own : peer;
    int p = -1;
    if (a.ss_family == AF_INET) {
      p = ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
    } else if (a.ss_family == AF_INET6) {
      p = ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port);
    }
    if (p != port)
      continue;
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
      count++;
  }
#endif
  return Rf_ScalarInteger(count);
}

#ifndef _WIN32
// (plain C from here on: an interrupt long-jumps out of these routines)

static double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static int prepare(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    close(fd);
    return -1;
  }
  // a reply goes out at once (no effect on a Unix socket)
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static int fd_of(SEXP fd) {
  int v = Rf_asInteger(fd);
  if (v == NA_INTEGER || v < 0)
    Rf_error("not a descriptor");
  return v;
}

// Waits until `fd` is ready for `events` or `deadline` passes (false),
// taking a Ctrl-C between slices.
static bool wait_for(int fd, short events, double deadline) {
  for (;;) {
    double left = deadline - now_seconds();
    if (left <= 0)
      return false;
    int slice = left > 0.1 ? 100 : static_cast<int>(left * 1000) + 1;
    struct pollfd p = {fd, events, 0};
    int got = poll(&p, 1, slice);
    if (got > 0)
      return true;
    if (got < 0 && errno != EINTR)
      return true; // the read or write that follows says what failed
    R_CheckUserInterrupt();
  }
}

static void write_all(int fd, const unsigned char *p, size_t n, double deadline,
                      double seconds) {
  while (n > 0) {
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put > 0) {
      p += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline))
        Rf_error("no room to send within %g seconds", seconds);
      continue;
    }
    Rf_error("error writing to connection: %s", strerror(errno));
  }
}

static void read_all(int fd, unsigned char *p, size_t n, double deadline,
                     double seconds) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0)
      Rf_error("error reading from connection");
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline))
        Rf_error("no reply within %g seconds", seconds);
      continue;
    }
    Rf_error("error reading from connection: %s", strerror(errno));
  }
}

static double seconds_of(SEXP s) {
  double v = Rf_asReal(s);
  if (ISNAN(v) || v < 0)
    Rf_error("not a number of seconds");
  return v;
}
#endif

extern "C" SEXP wire_pair() {
#ifndef _WIN32
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    Rf_error("cannot make a socket pair: %s", strerror(errno));
  if (prepare(sv[0]) < 0 || prepare(sv[1]) < 0)
    Rf_error("cannot set up a socket pair");
  SEXP out = Rf_allocVector(INTSXP, 2);
  INTEGER(out)[0] = sv[0];
  INTEGER(out)[1] = sv[1];
  return out;
#else
  Rf_error("not on Windows");
#endif
}

extern "C" SEXP wire_listen(SEXP port_) {
#ifndef _WIN32
  int port = Rf_asInteger(port_);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return R_NilValue;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
      prepare(fd) < 0) {
    close(fd);
    return R_NilValue;
  }
  SEXP out = Rf_allocVector(INTSXP, 2);
  INTEGER(out)[0] = fd;
  INTEGER(out)[1] = ntohs(a.sin_port);
  return out;
#else
  (void)port_;
  return R_NilValue;
#endif
}

extern "C" SEXP wire_accept(SEXP fd_) {
#ifndef _WIN32
  int fd = accept(fd_of(fd_), nullptr, nullptr);
  return Rf_ScalarInteger(fd < 0 ? -1 : prepare(fd));
#else
  (void)fd_;
  return Rf_ScalarInteger(-1);
#endif
}

extern "C" SEXP wire_connect(SEXP port_) {
#ifndef _WIN32
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    Rf_error("cannot make a socket: %s", strerror(errno));
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Rf_asInteger(port_)));
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    close(fd);
    Rf_error("cannot connect to the caller: %s", strerror(e));
  }
  if (prepare(fd) < 0)
    Rf_error("cannot set up the connection to the caller");
  return Rf_ScalarInteger(fd);
#else
  (void)port_;
  Rf_error("not on Windows");
#endif
}

extern "C" SEXP wire_ready(SEXP fds, SEXP seconds) {
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, XLENGTH(fds)));
  for (R_xlen_t i = 0; i < XLENGTH(fds); i++)
    LOGICAL(out)[i] = FALSE;
#ifndef _WIN32
  const int n = static_cast<int>(XLENGTH(fds));
  struct pollfd *p = reinterpret_cast<struct pollfd *>(
      R_alloc(n > 0 ? n : 1, sizeof(struct pollfd)));
  for (int i = 0; i < n; i++) {
    p[i].fd = INTEGER(fds)[i];
    p[i].events = POLLIN;
    p[i].revents = 0;
  }
  const double deadline = now_seconds() + seconds_of(seconds);
  for (;;) {
    double left = deadline - now_seconds();
    int slice = left > 0.1 ? 100 : (left > 0 ? (int)(left * 1000) + 1 : 0);
    int got = poll(p, n, slice);
    if (got > 0 || (got < 0 && errno != EINTR) || left <= 0)
      break;
    R_CheckUserInterrupt();
  }
  for (int i = 0; i < n; i++)
    LOGICAL(out)[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
#else
  (void)seconds;
#endif
  UNPROTECT(1);
  return out;
}

extern "C" SEXP wire_take(SEXP fd_, SEXP n_) {
#ifndef _WIN32
  int fd = fd_of(fd_);
  int n = Rf_asInteger(n_);
  if (n == NA_INTEGER || n < 1)
    Rf_error("not a number of bytes");
  unsigned char *buf =
      reinterpret_cast<unsigned char *>(R_alloc(static_cast<size_t>(n), 1));
  ssize_t got;
  do {
    got = recv(fd, buf, static_cast<size_t>(n), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return Rf_allocVector(RAWSXP, 0);
  if (got <= 0)
    return R_NilValue;
  SEXP out = Rf_allocVector(RAWSXP, got);
  std::memcpy(RAW(out), buf, static_cast<size_t>(got));
  return out;
#else
  (void)fd_;
  (void)n_;
  return R_NilValue;
#endif
}

#ifndef _WIN32
// A message in chunks: the serializer's bytes gather in `buf` after room
// for the chunk's length, and go out when it is full.
static const size_t chunk_bytes = 1 << 18;

struct sender {
  int fd;
  double deadline, seconds;
  unsigned char *buf;
  size_t used;
};

static void put_length(unsigned char *p, uint64_t n) {
  std::memcpy(p, &n, sizeof n);
}

static void flush_chunk(sender *s) {
  if (!s->used)
    return;
  put_length(s->buf, s->used);
  write_all(s->fd, s->buf, 8 + s->used, s->deadline, s->seconds);
  s->used = 0;
}

static void out_bytes(R_outpstream_t stream, void *p, int n) {
  sender *s = static_cast<sender *>(stream->data);
  size_t len = static_cast<size_t>(n);
  if (s->used + len > chunk_bytes)
    flush_chunk(s);
  if (len > chunk_bytes) {
    // a large vector goes as a chunk of its own, from where it is
    unsigned char head[8];
    put_length(head, len);
    write_all(s->fd, head, 8, s->deadline, s->seconds);
    write_all(s->fd, static_cast<unsigned char *>(p), len, s->deadline,
              s->seconds);
    return;
  }
  std::memcpy(s->buf + 8 + s->used, p, len);
  s->used += len;
}

static void out_char(R_outpstream_t stream, int c) {
  unsigned char b = static_cast<unsigned char>(c);
  out_bytes(stream, &b, 1);
}

struct receiver {
  int fd;
  double deadline, seconds;
  uint64_t left; // bytes of the current chunk not yet read from the wire
  unsigned char *buf;
  size_t pos, len; // read from the wire, not yet taken
};

static uint64_t get_length(receiver *r) {
  unsigned char head[8];
  read_all(r->fd, head, 8, r->deadline, r->seconds);
  uint64_t n;
  std::memcpy(&n, head, sizeof n);
  return n;
}

static void in_bytes(R_inpstream_t stream, void *p, int n) {
  receiver *r = static_cast<receiver *>(stream->data);
  unsigned char *to = static_cast<unsigned char *>(p);
  size_t want = static_cast<size_t>(n);
  while (want > 0) {
    if (r->pos < r->len) {
      size_t take = r->len - r->pos < want ? r->len - r->pos : want;
      std::memcpy(to, r->buf + r->pos, take);
      r->pos += take;
      to += take;
      want -= take;
      continue;
    }
    if (r->left == 0) {
      r->left = get_length(r);
      if (r->left == 0)
        Rf_error("a message ended before its end");
    }
    if (want >= chunk_bytes) {
      // a large vector is read where it goes
      size_t take = r->left < want ? static_cast<size_t>(r->left) : want;
      read_all(r->fd, to, take, r->deadline, r->seconds);
      r->left -= take;
      to += take;
      want -= take;
      continue;
    }
    size_t take =
        r->left < chunk_bytes ? static_cast<size_t>(r->left) : chunk_bytes;
    read_all(r->fd, r->buf, take, r->deadline, r->seconds);
    r->left -= take;
    r->pos = 0;
    r->len = take;
  }
}

static int in_char(R_inpstream_t stream) {
  unsigned char b;
  in_bytes(stream, &b, 1);
  return b;
}
#endif

extern "C" SEXP wire_write(SEXP fd_, SEXP bytes, SEXP seconds_) {
#ifndef _WIN32
  int fd = fd_of(fd_);
  if (TYPEOF(bytes) != RAWSXP)
    Rf_error("not raw bytes");
  const double seconds = seconds_of(seconds_);
  write_all(fd, RAW(bytes), static_cast<size_t>(XLENGTH(bytes)),
            now_seconds() + seconds, seconds);
  return R_NilValue;
#else
  (void)fd_;
  (void)bytes;
  (void)seconds_;
  Rf_error("not on Windows");
#endif
}

extern "C" SEXP wire_send(SEXP fd_, SEXP object, SEXP seconds_) {
#ifndef _WIN32
  sender s;
  s.fd = fd_of(fd_);
  s.seconds = seconds_of(seconds_);
  s.deadline = now_seconds() + s.seconds;
  s.buf = reinterpret_cast<unsigned char *>(R_alloc(8 + chunk_bytes + 8, 1));
  s.used = 0;
  struct R_outpstream_st out;
  R_InitOutPStream(&out, &s, R_pstream_binary_format, 3, out_char, out_bytes,
                   nullptr, R_NilValue);
  R_Serialize(object, &out);
  // the last chunk and the end, in one write
  size_t end = s.used ? 8 + s.used : 0;
  if (s.used)
    put_length(s.buf, s.used);
  put_length(s.buf + end, 0);
  write_all(s.fd, s.buf, end + 8, s.deadline, s.seconds);
  return R_NilValue;
#else
  (void)fd_;
  (void)object;
  (void)seconds_;
  Rf_error("not on Windows");
#endif
}

extern "C" SEXP wire_recv(SEXP fd_, SEXP seconds_) {
#ifndef _WIN32
  receiver r;
  r.fd = fd_of(fd_);
  r.seconds = seconds_of(seconds_);
  r.deadline = now_seconds() + r.seconds;
  r.left = 0;
  r.buf = reinterpret_cast<unsigned char *>(R_alloc(chunk_bytes, 1));
  r.pos = r.len = 0;
  struct R_inpstream_st in;
  R_InitInPStream(&in, &r, R_pstream_any_format, in_char, in_bytes, nullptr,
                  R_NilValue);
  SEXP out = PROTECT(R_Unserialize(&in));
  // all of it taken, and then the end
  if (r.pos != r.len || r.left != 0 || get_length(&r) != 0)
    Rf_error("a message went on past its end");
  UNPROTECT(1);
  return out;
#else
  (void)fd_;
  (void)seconds_;
  Rf_error("not on Windows");
#endif
}

extern "C" SEXP wire_close(SEXP fd_) {
#ifndef _WIN32
  int fd = Rf_asInteger(fd_);
  if (fd != NA_INTEGER && fd >= 0)
    close(fd);
#else
  (void)fd_;
#endif
  return R_NilValue;
}
