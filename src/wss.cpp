// calculate_wss(x, centers, cl): per-cluster sums of squared distances of
// the rows of x to their centers, as a new numeric vector of length k.
// Rows labelled NA belong to no cluster. Interruptible.
#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"

using namespace blockmeans;

// True when every label is NA or lies in 1..k. Labels are compared before
// any arithmetic on them: NA is the smallest int, and NA - 1 overflows.
static bool labels_in_range(const int *cl, int n, int k) {
  for (index_t i = 0; i < n; i++)
    if (cl[i] != NA_INTEGER && (cl[i] < 1 || cl[i] > k))
      return false;
  return true;
}

extern "C" SEXP calculate_wss(SEXP x, SEXP centers, SEXP cl) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = matrix_dims(x, "x must be a matrix");
  Dims dc = matrix_dims(centers, "centers must be a matrix");
  Converted conv;
  x = conv.as_double(x);
  centers = conv.as_double(centers);
  cl = conv.as_integer(cl);
  const int n = dx.rows, p = dx.cols, k = dc.rows;
  check(dc.cols == p, "Wrong dimention of matrices");
  check(Rf_length(cl) == n, "wrong dimention of cluster labels");
  check(labels_in_range(INTEGER(cl), n, k),
        "cluster labels must lie between 1 and k");

  Rcpp::NumericVector wss(k);
  const Poll poll = interrupt_poll();
  const bool done = within_ss(REAL(x), n, p, REAL(centers), k, INTEGER(cl),
                              wss.begin(), &poll);
  conv.release();
  if (!done)
    raise_interrupt();
  return wss;
  END_RCPP
}
