// calculate_norm(x, norms): adds the squares of each row of x to the stored
// norms[i] and takes square roots. Returns the converted `norms`, which is
// the caller's own vector when it was already double.
#include "boundary.h"
#include "kernels/kernels.h"

using namespace blockmeans;

extern "C" SEXP calculate_norm(SEXP x, SEXP norms) {
  BEGIN_RCPP
  Dims dx = matrix_dims(x, "x must be a matrix");
  Converted conv;
  x = conv.as_double(x);
  norms = conv.as_double(norms);
  check(Rf_length(norms) == dx.rows, "Wrong number of norms");

  row_norms(REAL(x), dx.rows, dx.cols, REAL(norms));
  conv.release();
  return norms;
  END_RCPP
}
