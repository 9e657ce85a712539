// worker_ignore_interrupts(on): makes this process ignore SIGINT (on =
// TRUE) or puts back the handler it had (on = FALSE). A worker process
// holding blocks for a caller uses it so that a Ctrl-C meant for the
// caller, sent to a whole process group, cannot stop it halfway through
// writing a reply (which would leave its connection unreadable); the
// caller's own interrupt ends the call. Returns whether it did anything
// (nothing on Windows).
#include <cstring>

#include <Rinternals.h>

#ifndef _WIN32
#include <signal.h>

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
