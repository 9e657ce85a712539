// worker_ignore_interrupts(on): makes this process ignore SIGINT and hold
// it back (on = TRUE), or puts back the handler it had (on = FALSE), a
// SIGINT that came meanwhile being dropped. A worker process holding
// blocks for a caller uses it so that a Ctrl-C meant for the caller, sent
// to a whole process group, cannot stop it halfway through reading a
// request or writing a reply (which would leave its connection out of
// step); the caller's own interrupt ends the call. Ignoring alone is not
// enough: R catches SIGINT again while it waits on a socket, so the signal
// is also held back. Returns whether it did anything (nothing on Windows).
//
// worker_block_interrupts(on): holds SIGINT back in this process (on =
// TRUE) or lets it through again, a signal that came meanwhile being
// delivered then. The caller holds it while it forks its workers, so that
// a child cannot be reached by a Ctrl-C before it is out of reach; the
// child gets out of reach first and then lets it through.
//
// worker_detach(): puts this process in a session of its own (setsid), out
// of reach of the signals a terminal sends to its process group (Ctrl-C,
// Ctrl-Z, hang-up). A forked worker does it first thing: ignoring SIGINT
// alone is not enough, since R catches it again while it waits on a
// socket. It also gives the crash signals back their default action: R's
// own handler removes R's temporary directory, which a fork shares with
// its caller, so a crash of the fork would take the caller's temporary
// files with it; now the fork just ends, and the caller reports the worker
// lost. Returns whether it went to a session of its own (never on
// Windows).
#include <cstring>

#include <Rinternals.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static struct sigaction saved_action;
static bool ignoring = false;
#endif

extern "C" SEXP worker_ignore_interrupts(SEXP on) {
#ifndef _WIN32
  bool want = Rf_asLogical(on) == TRUE;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (want && !ignoring) {
    if (sigaction(SIGINT, &ignore, &saved_action) == 0) ignoring = true;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  } else if (!want && ignoring) {
    // a SIGINT held back meanwhile is dropped (setting SIG_IGN discards a
    // pending one) before the old handler is back
    sigaction(SIGINT, &ignore, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigaction(SIGINT, &saved_action, nullptr);
    ignoring = false;
  }
  return Rf_ScalarLogical(TRUE);
#else
  (void) on;
  return Rf_ScalarLogical(FALSE);
#endif
}

extern "C" SEXP worker_block_interrupts(SEXP on) {
#ifndef _WIN32
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(Rf_asLogical(on) == TRUE ? SIG_BLOCK : SIG_UNBLOCK, &set,
                  nullptr);
  return Rf_ScalarLogical(TRUE);
#else
  (void) on;
  return Rf_ScalarLogical(FALSE);
#endif
}

extern "C" SEXP worker_detach() {
#ifndef _WIN32
  const int crashes[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE};
  for (int sig : crashes) {
    struct sigaction plain;
    std::memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(sig, &plain, nullptr);
  }
  return Rf_ScalarLogical(setsid() != static_cast<pid_t>(-1));
#else
  return Rf_ScalarLogical(FALSE);
#endif
}
