// The .Call boundary shared by the three routines: reading a matrix's
// dimensions before conversion, converting arguments to their storage types
// under protection, and raising argument errors with fixed messages.
//
// Every routine follows the same order: enter the Rcpp barrier, read dims,
// convert in argument order, run its checks (no allocation yet), then create
// its one numeric vector, if any, and compute.
#ifndef BLOCKMEANS_BOUNDARY_H
#define BLOCKMEANS_BOUNDARY_H

#include <Rcpp.h>

namespace blockmeans {

struct Dims {
  int rows;
  int cols;
};

// Rows and columns of a matrix argument, read from its `dim` attribute as
// passed. An argument without an integer `dim` of at least two elements, or
// whose `dim` claims more elements than it holds, is rejected with `message`
// (reading it would run past the end of the attribute or of the data).
Dims matrix_dims(SEXP arg, const char *message);

// Converts the arguments of one call and keeps the converted objects
// protected until release(), called just before the routine returns. R hands
// back the argument itself when it already has the storage type, so results
// written into a converted object reach the caller exactly when no copy was
// needed. Trivially destructible on purpose: Rf_error jumps over this frame,
// and R's error handling unwinds the protection itself.
class Converted {
public:
  Converted() : nprotect_(0) {}

  SEXP as_double(SEXP arg) { return keep(Rf_coerceVector(arg, REALSXP)); }
  SEXP as_integer(SEXP arg) { return keep(Rf_coerceVector(arg, INTSXP)); }

  // Drops the protection; the objects stay alive while the caller holds them.
  void release() {
    if (nprotect_ > 0)
      UNPROTECT(nprotect_);
    nprotect_ = 0;
  }

private:
  SEXP keep(SEXP obj) {
    PROTECT(obj);
    ++nprotect_;
    return obj;
  }
  int nprotect_;
};

// An argument check: raises an R error with the fixed message when `ok` is
// false. Nothing has been allocated or written when a check runs.
inline void check(bool ok, const char *message) {
  if (!ok)
    Rf_error("%s", message);
}

// A double matrix argument of the driver's own entry points: its
// dimensions, or an R error with `message`.
inline Dims double_matrix(SEXP arg, const char *message) {
  check(TYPEOF(arg) == REALSXP, message);
  return matrix_dims(arg, message);
}

// A TRUE or FALSE argument of the driver's own entry points, or an R error
// with `message`.
inline bool flag(SEXP arg, const char *message) {
  check(TYPEOF(arg) == LGLSXP && Rf_xlength(arg) == 1 &&
            LOGICAL(arg)[0] != NA_LOGICAL,
        message);
  return LOGICAL(arg)[0] == TRUE;
}

// The driver's `threads` argument: a whole number of at least 1.
inline int thread_count(SEXP threads) {
  check(TYPEOF(threads) == INTSXP && Rf_xlength(threads) == 1 &&
            INTEGER(threads)[0] >= 1,
        "threads must be a whole number of at least 1");
  return INTEGER(threads)[0];
}

// True when results can be written into the (converted) argument's storage:
// it is not an ALTREP object. A compact sequence (1:n, or as.double(1:n))
// keeps its values as a formula, and a wrapper (what sort() returns, say)
// keeps whether it is sorted or has NAs; written through their data
// pointers, R's other answers about them (sum(), sort(), is.unsorted())
// would go on describing the old values. Each routine checks its written
// arguments after its fixed checks, before anything is allocated or
// written.
inline bool writable(SEXP arg) { return !ALTREP(arg); }

// Makes the kernels use the path options(blockmeans.isa = ) names ("auto"
// or unset: the best this processor runs), with an R error naming the
// option when this processor cannot run it. Every routine that runs kernels
// calls it first: the results are the same bits on every path, only the
// time differs.
void use_isa_option();

} // namespace blockmeans

#endif
