// worker_ignore_interrupts(on): makes this process ignore SIGINT (on =
// TRUE) or puts back the handler it had (on = FALSE). A worker process
// holding blocks for a caller uses it so that a Ctrl-C meant for the
// caller, sent to a whole process group, cannot stop it halfway through
// writing a reply (which would leave its connection unreadable); the
// caller's own interrupt ends the call. Returns whether it did anything
// (nothing on Windows).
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
// socket. Returns whether it did (never on Windows).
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
  if (want && !ignoring) {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGINT, &ignore, &saved_action) == 0) ignoring = true;
  } else if (!want && ignoring) {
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
  return Rf_ScalarLogical(setsid() != static_cast<pid_t>(-1));
#else
  return Rf_ScalarLogical(FALSE);
#endif
}
