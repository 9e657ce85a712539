// socket_no_delay(port, local): turns TCP_NODELAY on for the connected TCP
// sockets of this process whose own port (local = TRUE) or whose peer's
// port (local = FALSE) is `port`, and returns how many it set. A socket
// cluster's connections are found so: on the caller, the connections
// accepted on the port the workers dialled; on a worker, its connection to
// that port. Without it the sockets hold a message of more than one
// connection write (4 KB) back until the other end acknowledges the first
// part, some 40 ms, in every request and reply. Nothing on Windows.
#include <Rinternals.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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
