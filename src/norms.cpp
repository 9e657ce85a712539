// calculate_norm(x, norms): adds the squares of each row of x to the stored
// norms[i] and takes square roots. Returns the converted `norms`, which is
// the caller's own vector when it was already double. Interruptible: after
// an interrupt, the rows before some row hold their norms and the others
// their starting values.
#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"

using namespace blockmeans;

extern "C" SEXP calculate_norm(SEXP x, SEXP norms) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = matrix_dims(x, "x must be a matrix");
  Converted conv;
  x = conv.as_double(x);
  norms = conv.as_double(norms);
  check(Rf_length(norms) == dx.rows, "Wrong number of norms");
  check(writable(norms), "norms is an ALTREP object (a compact sequence or "
                         "a wrapper) and cannot be written in place; pass a "
                         "plain vector such as numeric(n)");

  const Poll poll = interrupt_poll();
  const bool done = row_norms(REAL(x), dx.rows, dx.cols, REAL(norms), &poll);
  conv.release();
  if (!done)
    raise_interrupt();
  return norms;
  END_RCPP
}
