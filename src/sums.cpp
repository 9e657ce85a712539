// Driver-only entry points for the sums a fit reports, taken in stats'
// order (kernels/sums.cpp). The package's R code passes double matrices and
// integer labels it made itself; the checks only keep a wrong call from
// reading past the end of an argument.
#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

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

// The total sums of squares of a fit on a thread of their own, while the
// starts and passes run: squares_start(blocks, centers, wide) starts
// sum_squares_about() of every block about its center (a list with one per
// block) and returns a handle; squares_finish(handle) waits for it and
// returns the sums, one per block. The handle keeps the blocks and centers
// alive, and its finalizer waits for the thread, so nothing it reads is
// freed before the thread ends, whatever stops the fit.
namespace {

struct Squares {
  std::vector<const double *> x, center;
  std::vector<int> n;
  int p = 0;
  bool wide = false;
  std::vector<double> out;
  std::thread worker;
};

void squares_free(SEXP handle) {
  Squares *s = static_cast<Squares *>(R_ExternalPtrAddr(handle));
  if (!s)
    return;
  if (s->worker.joinable())
    s->worker.join();
  delete s;
  R_ClearExternalPtr(handle);
}

} // namespace

extern "C" SEXP squares_start(SEXP blocks, SEXP centers, SEXP wide) {
  check(TYPEOF(blocks) == VECSXP && TYPEOF(centers) == VECSXP &&
            Rf_xlength(centers) == Rf_xlength(blocks),
        "blocks and centers must be lists of the same length");
  check(TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1,
        "wide must be TRUE or FALSE");
  const R_xlen_t B = Rf_xlength(blocks);
  Squares *s = new Squares();
  SEXP keep = PROTECT(Rf_list2(blocks, centers));
  SEXP handle = PROTECT(R_MakeExternalPtr(s, R_NilValue, keep));
  R_RegisterCFinalizerEx(handle, squares_free, TRUE);
  for (R_xlen_t b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b), c = VECTOR_ELT(centers, b);
    Dims dx = matrix_dims(x, "x must be a matrix");
    check(TYPEOF(x) == REALSXP && TYPEOF(c) == REALSXP &&
              Rf_xlength(c) == dx.cols,
          "x and center must be double, one center value per column");
    check(b == 0 || dx.cols == s->p, "blocks must have the same columns");
    s->p = dx.cols;
    s->x.push_back(REAL(x));
    s->n.push_back(dx.rows);
    s->center.push_back(REAL(c));
  }
  s->wide = LOGICAL(wide)[0] == TRUE;
  s->out.assign(B, 0.0);
  try {
    s->worker = std::thread([s] {
      for (std::size_t b = 0; b < s->x.size(); b++)
        s->out[b] = sum_squares_about(s->x[b], s->n[b], s->p, s->center[b],
                                      s->wide);
    });
  } catch (const std::system_error &) {
    // no thread to be had: the sums on this one
    for (std::size_t b = 0; b < s->x.size(); b++)
      s->out[b] = sum_squares_about(s->x[b], s->n[b], s->p, s->center[b],
                                    s->wide);
  }
  UNPROTECT(2);
  return handle;
}

extern "C" SEXP squares_finish(SEXP handle) {
  check(TYPEOF(handle) == EXTPTRSXP, "handle must come from squares_start");
  Squares *s = static_cast<Squares *>(R_ExternalPtrAddr(handle));
  check(s != nullptr, "the sums were already taken");
  if (s->worker.joinable())
    s->worker.join();
  SEXP out = PROTECT(Rf_allocVector(REALSXP, s->out.size()));
  std::copy(s->out.begin(), s->out.end(), REAL(out));
  squares_free(handle);
  UNPROTECT(1);
  return out;
}
