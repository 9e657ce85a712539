// dkmeans_Lloyd(x, norms, centers, cl, nc): one Lloyd pass over a block.
// Writes the labels into cl, the new centers into centers and the counts
// into nc (in place when they already have their storage types); returns
// NULL. Interruptible: after an interrupt, the labels of the rows before
// some row are written and centers and nc are unchanged.
#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"

using namespace blockmeans;

extern "C" SEXP dkmeans_Lloyd(SEXP x, SEXP norms, SEXP centers, SEXP cl,
                              SEXP nc) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = matrix_dims(x, "x must be a matrix");
  Dims dc = matrix_dims(centers, "centers must be a matrix");
  Converted conv;
  x = conv.as_double(x);
  norms = conv.as_double(norms);
  centers = conv.as_double(centers);
  cl = conv.as_integer(cl);
  nc = conv.as_integer(nc);
  const int n = dx.rows, p = dx.cols, k = dc.rows;
  check(Rf_length(norms) == n, "Wrong number of norms");
  check(dc.cols == p, "Wrong dimention of matrices");
  check(Rf_length(cl) == n, "wrong dimention of cl");
  check(Rf_length(nc) == k, "wrong dimention of nc");
  check(k > 0 || n == 0, "centers must have at least one row");
  check(writable(centers), "centers is an ALTREP object (a compact sequence "
                           "or a wrapper) and cannot be written in place; "
                           "pass a plain matrix");
  check(writable(cl), "cl is an ALTREP object (a compact sequence or a "
                      "wrapper) and cannot be written in place; pass a plain "
                      "vector such as integer(n)");
  check(writable(nc), "nc is an ALTREP object (a compact sequence or a "
                      "wrapper) and cannot be written in place; pass a plain "
                      "vector such as integer(k)");

  // the pass's one temporary: the center norms, k zeros
  Rcpp::NumericVector cn(k);
  const Poll poll = interrupt_poll();
  const bool done =
      lloyd_pass(REAL(x), n, p, REAL(norms), REAL(centers), k, cn.begin(),
                 INTEGER(cl), INTEGER(nc), NA_INTEGER, &poll);
  conv.release();
  if (!done)
    raise_interrupt();
  return R_NilValue;
  END_RCPP
}
