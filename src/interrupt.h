// Interrupts (Ctrl-C) during long native work, on R's side of the kernels.
//
// R's own check, R_CheckUserInterrupt(), raises the interrupt with a long
// jump, which would skip the destructors of the C++ frames in between (the
// routines' preserved temporary, say). So the check runs inside
// R_ToplevelExec(), where that jump ends: interrupt_pending() only reports
// that one came. The caller then stops its kernels, returns through its C++
// frames by throwing Rcpp::internal::InterruptedException, and the Rcpp
// barrier (BEGIN_RCPP / END_RCPP), once those frames are unwound, runs R's
// interrupt handling (Rf_onintr) afresh: the user's
// tryCatch(interrupt = ...) sees it as it would any interrupt.
//
// Use:
//   - a kernel or a team of threads that takes a Poll: pass
//     interrupt_poll(); when the kernel
//     returns false, call raise_interrupt(). The kernels ask about every
//     poll_terms distance terms (a few milliseconds).
//   - work split into chunks (rows shared among threads, say): between
//     chunks, on R's thread only, `if (interrupt_pending())
//     raise_interrupt();`. Threads must have finished their chunks first;
//     no R function may be called off R's thread, this one included.
// What a caller sees after an interrupt is stated at each kernel
// (kernels.h) and each routine.
#ifndef BLOCKMEANS_INTERRUPT_H
#define BLOCKMEANS_INTERRUPT_H

#include <Rcpp.h>

#include "kernels/kernels.h"

namespace blockmeans {

inline void check_interrupt_jump(void *) { R_CheckUserInterrupt(); }

// True when the user asked to interrupt. R's thread only.
inline bool interrupt_pending() {
  return R_ToplevelExec(check_interrupt_jump, nullptr) == FALSE;
}

inline bool interrupt_pending_poll(void *) { return interrupt_pending(); }

// A Poll that asks interrupt_pending(), for the kernels and for teams of
// threads (every 20 ms).
inline Poll interrupt_poll() {
  return Poll{interrupt_pending_poll, nullptr, poll_terms, 20};
}

// Leaves through the C++ frames to the barrier, which raises the interrupt.
[[noreturn]] inline void raise_interrupt() {
  throw Rcpp::internal::InterruptedException();
}

} // namespace blockmeans

#endif
