// Holding SIGINT back, for a whole process.
//
// A SIGINT sent to a process goes to one of its threads that does not block
// it. Blocking it on R's thread alone therefore sends it to another thread
// (data.table's OpenMP threads, this package's own team, any library's),
// where R's handler runs: while R waits on a socket that handler long-jumps
// (a crash, from the wrong stack), otherwise it notes an interrupt that R's
// thread acts on at its next wait, halfway through a message. So wherever
// SIGINT is held back here it is held on every thread: the other threads of
// the process are made to block it too (block_everywhere()), and they keep
// blocking it, since R's handler is only right on R's thread. A signal sent
// meanwhile stays pending for the process, and is delivered to R's thread
// when it lets SIGINT through again.
//
// On Linux each other thread (listed in /proc/self/task) that does not block
// SIGINT yet is sent a real-time signal nobody else handles; its handler adds
// SIGINT to the mask that thread goes back to. Elsewhere only R's thread
// blocks it.
//
// worker_block_interrupts(on, grace): holds SIGINT back in this process
// (on = TRUE) or lets it through again on R's thread (on = FALSE), a signal
// that came meanwhile being delivered then, once what was held is done.
// With on = TRUE, an interrupt that came before the hold took effect (on a
// thread not yet blocking it) is raised at once, before the caller starts
// what it must not cut short. A hold must never make a Ctrl-C wait on a
// worker that does not answer: while one is held, a thread of ours takes
// SIGINT (sigtimedwait), and when the hold has not ended `grace` seconds
// after a Ctrl-C, it lets SIGINT through on R's thread, which then stops
// where it is (the caller notes that the message may be cut short). The
// caller holds it while it sends a share of blocks to a socket cluster
// and while it forks its workers (a child must not be reached by a Ctrl-C
// before it is out of reach; the child gets out of reach first and then
// lets it through).
//
// worker_ignore_interrupts(on): makes this process ignore SIGINT and hold
// it back (on = TRUE), or puts back the handler it had (on = FALSE), a
// SIGINT that came meanwhile being dropped. A worker process holding
// blocks for a caller uses it so that a Ctrl-C meant for the caller, sent
// to a whole process group, cannot stop it halfway through reading a
// request or writing a reply (which would leave its connection out of
// step); the caller's own interrupt ends the call. Ignoring alone is not
// enough: R catches SIGINT again while it waits on a socket, so the signal
// is also held back, on every thread. Returns whether it did anything
// (nothing on Windows).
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
//
// worker_blocked_everywhere(): for the tests, whether every thread of this
// process blocks SIGINT (NA where that cannot be told).
#include <cstring>

#include <R_ext/Utils.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/syscall.h>
#include <ucontext.h>
#endif

static struct sigaction saved_action;
static bool ignoring = false;

// The hold of worker_block_interrupts(): its watcher thread, R's thread,
// the process that holds (a fork does not have the watcher) and what the
// watcher saw.
static pthread_t watcher, r_thread;
static bool watching = false;
static pid_t holder = 0;
static double grace_seconds = 1;
static int holding = 0, caught = 0, forced = 0;
static long watcher_tid = 0;

static void block_here(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

#ifdef __linux__
// the signal that makes a thread block SIGINT, and how many threads did
static int nudge_signal = 0;
static int nudged = 0;

static void nudge_handler(int, siginfo_t *, void *context) {
  // the mask the thread returns to
  sigset_t *mask = &static_cast<ucontext_t *>(context)->uc_sigmask;
  if (__atomic_load_n(&forced, __ATOMIC_SEQ_CST) &&
      pthread_equal(pthread_self(), r_thread)) {
    // the watcher lets a Ctrl-C through on R's thread: delivered as this
    // handler returns
    sigdelset(mask, SIGINT);
    raise(SIGINT);
    return;
  }
  sigaddset(mask, SIGINT);
  __atomic_add_fetch(&nudged, 1, __ATOMIC_SEQ_CST);
}

static bool is_nudge_handler(const struct sigaction &a) {
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == nudge_handler;
}

// A real-time signal with our handler: the one found before, while it is
// still ours, else the highest that nobody handles. 0 when none is free.
static int nudge_sig() {
  struct sigaction now;
  if (nudge_signal && sigaction(nudge_signal, nullptr, &now) == 0 &&
      is_nudge_handler(now))
    return nudge_signal;
  nudge_signal = 0;
  for (int sig = SIGRTMAX; sig > SIGRTMIN; sig--) {
    if (sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) ||
        now.sa_handler != SIG_DFL)
      continue;
    struct sigaction mine;
    std::memset(&mine, 0, sizeof mine);
    mine.sa_sigaction = nudge_handler;
    mine.sa_flags = SA_SIGINFO | SA_RESTART;
    // blocked from the handler's start, so that a thread blocks SIGINT
    // from the moment it counts itself
    sigemptyset(&mine.sa_mask);
    sigaddset(&mine.sa_mask, SIGINT);
    if (sigaction(sig, &mine, nullptr) == 0) {
      nudge_signal = sig;
      break;
    }
  }
  return nudge_signal;
}

// The blocked signals of thread `tid` (from its status file); false when
// they cannot be read (the thread has ended, say).
static bool blocked_of(long tid, unsigned long long *mask) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
  FILE *f = std::fopen(path, "r");
  if (!f)
    return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "SigBlk:", 7) == 0) {
      *mask = std::strtoull(line + 7, nullptr, 16);
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

static bool blocks(unsigned long long mask, int sig) {
  return (mask >> (sig - 1)) & 1ULL;
}

// Runs `each(tid)` for every thread of this process but the calling one;
// false when the list cannot be read.
template <class F> static bool other_threads(F each) {
  DIR *dir = opendir("/proc/self/task");
  if (!dir)
    return false;
  long self = syscall(SYS_gettid);
  while (struct dirent *e = readdir(dir)) {
    char *end;
    long tid = std::strtol(e->d_name, &end, 10);
    if (*end || end == e->d_name || tid == self)
      continue;
    each(tid);
  }
  closedir(dir);
  return true;
}

// Makes every other thread block SIGINT: each one that does not is sent
// the nudge signal, and this waits (at most 0.2 s a round) until they have
// taken it. A few rounds, for threads started meanwhile.
static void block_everywhere() {
  int sig = nudge_sig();
  if (!sig)
    return;
  pid_t pid = getpid();
  for (int round = 0; round < 3; round++) {
    int sent = 0;
    __atomic_store_n(&nudged, 0, __ATOMIC_SEQ_CST);
    other_threads([&](long tid) {
      unsigned long long mask;
      if (!blocked_of(tid, &mask) || blocks(mask, SIGINT) || blocks(mask, sig))
        return;
      if (syscall(SYS_tgkill, pid, tid, sig) == 0)
        sent++;
    });
    if (!sent)
      return;
    struct timespec pause = {0, 50000};
    for (int i = 0;
         i < 4000 && __atomic_load_n(&nudged, __ATOMIC_SEQ_CST) < sent; i++)
      nanosleep(&pause, nullptr);
  }
}

// (the watcher of a hold takes SIGINT in sigtimedwait(), which lets it
// through for that thread, without a handler, while it waits)
static int all_blocked() {
  bool all = true;
  long skip = __atomic_load_n(&watcher_tid, __ATOMIC_SEQ_CST);
  if (!other_threads([&](long tid) {
        unsigned long long mask;
        if (tid != skip && blocked_of(tid, &mask) && !blocks(mask, SIGINT))
          all = false;
      }))
    return NA_LOGICAL;
  sigset_t here;
  pthread_sigmask(SIG_BLOCK, nullptr, &here);
  return all && sigismember(&here, SIGINT) == 1;
}
#else
static void block_everywhere() {}
static int all_blocked() { return NA_LOGICAL; }
#endif

static double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The watcher: takes the SIGINTs that come during a hold; `grace` seconds
// after the first, if the hold goes on, lets it through on R's thread.
// No R API here.
static void *watch(void *) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  double first = 0;
#ifdef __linux__
  __atomic_store_n(&watcher_tid, syscall(SYS_gettid), __ATOMIC_SEQ_CST);
#endif
  while (__atomic_load_n(&holding, __ATOMIC_SEQ_CST)) {
#ifdef __linux__
    struct timespec wait = {0, 20000000};
    if (sigtimedwait(&set, nullptr, &wait) == SIGINT && !caught) {
      first = now_seconds();
      __atomic_store_n(&caught, 1, __ATOMIC_SEQ_CST);
    }
    if (caught && now_seconds() - first >= grace_seconds && nudge_signal) {
      __atomic_store_n(&forced, 1, __ATOMIC_SEQ_CST);
      pthread_kill(r_thread, nudge_signal);
      break;
    }
#else
    struct timespec pause = {0, 20000000};
    nanosleep(&pause, nullptr);
#endif
  }
  return nullptr;
}

static void hold_start(double grace) {
  block_here(true);
  block_everywhere();
  if (watching)
    return;
  r_thread = pthread_self();
  holder = getpid();
  grace_seconds = grace;
  __atomic_store_n(&caught, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&forced, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&holding, 1, __ATOMIC_SEQ_CST);
  // the watcher starts with SIGINT blocked (this thread's mask)
  watching = pthread_create(&watcher, nullptr, watch, nullptr) == 0;
#ifdef __linux__
  // until the watcher is known (worker_blocked_everywhere() leaves it out)
  struct timespec pause = {0, 20000};
  for (int i = 0;
       watching && i < 5000 && !__atomic_load_n(&watcher_tid, __ATOMIC_SEQ_CST);
       i++)
    nanosleep(&pause, nullptr);
#endif
}

// Ends the hold: a SIGINT the watcher took is raised again here, now that
// R's thread lets it through.
static void hold_end() {
  bool again = false;
  if (watching) {
    __atomic_store_n(&holding, 0, __ATOMIC_SEQ_CST);
    // a fork has no watcher to wait for, and keeps no SIGINT of its caller
    if (getpid() == holder) {
#ifdef __linux__
      // out of its wait at once
      if (nudge_signal)
        pthread_kill(watcher, nudge_signal);
#endif
      pthread_join(watcher, nullptr);
      __atomic_store_n(&watcher_tid, 0L, __ATOMIC_SEQ_CST);
      again = __atomic_load_n(&caught, __ATOMIC_SEQ_CST) &&
              !__atomic_load_n(&forced, __ATOMIC_SEQ_CST);
    }
    watching = false;
    __atomic_store_n(&forced, 0, __ATOMIC_SEQ_CST);
  }
  block_here(false);
  if (again)
    raise(SIGINT);
}
#endif

extern "C" SEXP worker_ignore_interrupts(SEXP on) {
#ifndef _WIN32
  bool want = Rf_asLogical(on) == TRUE;
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (want && !ignoring) {
    if (sigaction(SIGINT, &ignore, &saved_action) == 0)
      ignoring = true;
    block_here(true);
    block_everywhere();
  } else if (want) {
    // held back again after a hold ended; threads started since (a team
    // of a pass) block it too
    block_here(true);
    block_everywhere();
  } else if (!want && ignoring) {
    // a SIGINT held back meanwhile is dropped (setting SIG_IGN discards a
    // pending one) before the old handler is back
    sigaction(SIGINT, &ignore, nullptr);
    block_here(false);
    sigaction(SIGINT, &saved_action, nullptr);
    ignoring = false;
  }
  return Rf_ScalarLogical(TRUE);
#else
  (void)on;
  return Rf_ScalarLogical(FALSE);
#endif
}

extern "C" SEXP worker_block_interrupts(SEXP on, SEXP grace) {
#ifndef _WIN32
  if (Rf_asLogical(on) == TRUE) {
    double g = Rf_asReal(grace);
    hold_start(ISNAN(g) || g < 0 ? 1 : g);
    // one that another thread took before it blocked SIGINT: now, while
    // nothing is under way
    R_CheckUserInterrupt();
  } else {
    hold_end();
  }
  return Rf_ScalarLogical(TRUE);
#else
  (void)on;
  (void)grace;
  return Rf_ScalarLogical(FALSE);
#endif
}

extern "C" SEXP worker_blocked_everywhere() {
#ifndef _WIN32
  return Rf_ScalarLogical(all_blocked());
#else
  return Rf_ScalarLogical(NA_LOGICAL);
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
