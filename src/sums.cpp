// Driver-only entry points for the sums a fit reports, taken in stats'
// order (kernels/sums.cpp). The package's R code passes double matrices and
// integer labels it made itself; the checks only keep a wrong call from
// reading past the end of an argument.
#include "boundary.h"
#include "kernels/kernels.h"

using namespace blockmeans;

// wss_by_term(x, centers, cl): a new numeric vector of length k.
extern "C" SEXP wss_by_term(SEXP x, SEXP centers, SEXP cl) {
  Dims dx = matrix_dims(x, "x must be a matrix");
  Dims dc = matrix_dims(centers, "centers must be a matrix");
  check(TYPEOF(x) == REALSXP && TYPEOF(centers) == REALSXP &&
            TYPEOF(cl) == INTSXP,
        "x and centers must be double, cl integer");
  check(dc.cols == dx.cols, "Wrong dimention of matrices");
  check(Rf_xlength(cl) == dx.rows, "wrong dimention of cluster labels");
  SEXP wss = PROTECT(Rf_allocVector(REALSXP, dc.rows));
  double *w = REAL(wss);
  for (int g = 0; g < dc.rows; g++)
    w[g] = 0.0;
  within_ss_by_term(REAL(x), dx.rows, dx.cols, REAL(centers), dc.rows,
                    INTEGER(cl), w);
  UNPROTECT(1);
  return wss;
}

// squares_about(x, center, wide): one number, the sum of squared
// differences of the elements of x from their column's center.
extern "C" SEXP squares_about(SEXP x, SEXP center, SEXP wide) {
  Dims dx = matrix_dims(x, "x must be a matrix");
  check(TYPEOF(x) == REALSXP && TYPEOF(center) == REALSXP,
        "x and center must be double");
  check(Rf_xlength(center) == dx.cols, "wrong length of center");
  check(TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1,
        "wide must be TRUE or FALSE");
  return Rf_ScalarReal(sum_squares_about(REAL(x), dx.rows, dx.cols,
                                         REAL(center),
                                         LOGICAL(wide)[0] == TRUE));
}
