// Driver-only entry points for the sums a fit reports, taken in stats'
// order (kernels/sums.cpp), and with row weights (kernels/weighted.h). The
// package's R code passes double matrices and integer labels it made
// itself; the checks only keep a wrong call from reading past the end of an
// argument.
#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "boundary.h"
#include "kernels/kernels.h"
#include "kernels/weighted.h"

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
  return Rf_ScalarReal(sum_squares_about(
      REAL(x), dx.rows, dx.cols, REAL(center), LOGICAL(wide)[0] == TRUE));
}

// column_sums(x, wide, mean): a new numeric vector of each column's sum (or
// mean), as colSums() (colMeans()) takes it.
extern "C" SEXP column_sums(SEXP x, SEXP wide, SEXP mean) {
  Dims dx = matrix_dims(x, "x must be a matrix");
  check(TYPEOF(x) == REALSXP, "x must be double");
  check(TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1 &&
            TYPEOF(mean) == LGLSXP && Rf_xlength(mean) == 1,
        "wide and mean must be TRUE or FALSE");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, dx.cols));
  blockmeans::column_sums(REAL(x), dx.rows, dx.cols, LOGICAL(wide)[0] == TRUE,
                          LOGICAL(mean)[0] == TRUE, REAL(out));
  UNPROTECT(1);
  return out;
}

// weighted_squares_about(x, w, center, wide): squares_about() with row
// weights, one number.
extern "C" SEXP weighted_squares_about(SEXP x, SEXP w, SEXP center, SEXP wide) {
  Dims dx = double_matrix(x, "x must be a double matrix");
  check(TYPEOF(w) == REALSXP && Rf_xlength(w) == dx.rows,
        "w must be a double vector with one element per row");
  check(TYPEOF(center) == REALSXP && Rf_xlength(center) == dx.cols,
        "wrong length of center");
  const bool wd = flag(wide, "wide must be TRUE or FALSE");
  return Rf_ScalarReal(weighted_squares_about(REAL(x), REAL(w), dx.rows,
                                              dx.cols, REAL(center), wd));
}

// weighted_colsums(x, w, mean, wide): list(sums, weight), the weighted
// column sums (or means) and the sum of w (weighted_colsums()).
extern "C" SEXP weighted_colsums(SEXP x, SEXP w, SEXP mean, SEXP wide) {
  BEGIN_RCPP
  Dims dx = double_matrix(x, "x must be a double matrix");
  check(TYPEOF(w) == REALSXP && Rf_xlength(w) == dx.rows,
        "w must be a double vector with one element per row");
  const bool mn = flag(mean, "mean must be TRUE or FALSE");
  const bool wd = flag(wide, "wide must be TRUE or FALSE");
  Rcpp::NumericVector sums(dx.cols);
  double total = weighted_colsums(REAL(x), REAL(w), dx.rows, dx.cols,
                                  sums.begin(), mn, wd);
  return Rcpp::List::create(Rcpp::Named("sums") = sums,
                            Rcpp::Named("weight") = total);
  END_RCPP
}

// The total sums of squares of a fit on a thread of their own, while the
// starts and passes run: squares_start(blocks, wide) starts the sum of
// squares of every block about the column means of all blocks, as the
// driver takes them (one block: colMeans(); more: colSums() of each block,
// their colSums(), divided by the rows), and returns a handle;
// squares_finish(handle) waits for it and returns the sums, one per block.
// wsquares_start(blocks, weights, wide) and wsquares_finish(handle): the
// same with row weights, about the weighted column means (one block:
// weighted_colsums() with mean; more: each block's weighted column sums,
// their sum over blocks as colSums() adds, over the total weight, the
// blocks' weights added as sum() adds). The handle keeps the blocks (and
// weights) alive, and its finalizer waits for the thread, so nothing it
// reads is freed before the thread ends, whatever stops the fit.
namespace {

struct Squares {
  std::vector<const double *> x, w; // w: none without weights
  std::vector<int> n;
  int p = 0;
  bool wide = false;
  std::vector<double> out;
  std::thread worker;
};

// The sum of v as R's sum() or colSums() adds (a long double when wide).
double add_up(const double *v, std::size_t m, bool wide) {
  if (wide) {
    long double s = 0.0;
    for (std::size_t i = 0; i < m; i++)
      s += v[i];
    return static_cast<double>(s);
  }
  double s = 0.0;
  for (std::size_t i = 0; i < m; i++)
    s += v[i];
  return s;
}

// The weighted column means of all blocks, as wsquares_start() takes them.
void weighted_center(const Squares *s, double *center) {
  const std::size_t B = s->x.size();
  const int p = s->p;
  if (B == 1) {
    weighted_colsums(s->x[0], s->w[0], s->n[0], p, center, true, s->wide);
    return;
  }
  std::vector<double> sums(B * p), totals(B), column(B);
  for (std::size_t b = 0; b < B; b++)
    totals[b] = weighted_colsums(s->x[b], s->w[b], s->n[b], p,
                                 sums.data() + b * p, false, s->wide);
  const double total = add_up(totals.data(), B, s->wide);
  for (int c = 0; c < p; c++) {
    for (std::size_t b = 0; b < B; b++)
      column[b] = sums[b * p + c];
    center[c] = add_up(column.data(), B, s->wide) / total;
  }
}

// The column means of all blocks, as squares_start() takes them.
void plain_center(const Squares *s, double *center) {
  const std::size_t B = s->x.size();
  const int p = s->p;
  if (B == 1) {
    column_sums(s->x[0], s->n[0], p, s->wide, true, center);
    return;
  }
  // colSums() of the blocks x columns matrix of the blocks' colSums()
  std::vector<double> sums(B * static_cast<std::size_t>(p));
  double rows = 0;
  for (std::size_t b = 0; b < B; b++) {
    rows += s->n[b];
    column_sums(s->x[b], s->n[b], p, s->wide, false, sums.data() + b * p);
  }
  std::vector<double> across(B);
  for (int c = 0; c < p; c++) {
    for (std::size_t b = 0; b < B; b++)
      across[b] = sums[b * p + c];
    double total;
    column_sums(across.data(), static_cast<index_t>(B), 1, s->wide, false,
                &total);
    center[c] = total / rows;
  }
}

void squares_run(Squares *s) {
  const bool weighted = !s->w.empty();
  std::vector<double> center(s->p);
  if (weighted)
    weighted_center(s, center.data());
  else
    plain_center(s, center.data());
  for (std::size_t b = 0; b < s->x.size(); b++)
    s->out[b] = weighted ? weighted_squares_about(s->x[b], s->w[b], s->n[b],
                                                  s->p, center.data(), s->wide)
                         : sum_squares_about(s->x[b], s->n[b], s->p,
                                             center.data(), s->wide);
}

void squares_free(SEXP handle) {
  Squares *s = static_cast<Squares *>(R_ExternalPtrAddr(handle));
  if (!s)
    return;
  if (s->worker.joinable())
    s->worker.join();
  delete s;
  R_ClearExternalPtr(handle);
}

// A new Squares behind a handle that keeps `keep` alive and frees it when
// collected (so also when a check below it fails).
SEXP squares_handle(SEXP keep, Squares **s) {
  *s = new Squares();
  SEXP handle = PROTECT(R_MakeExternalPtr(*s, R_NilValue, keep));
  R_RegisterCFinalizerEx(handle, squares_free, TRUE);
  UNPROTECT(1);
  return handle;
}

// Starts the sums of s's blocks on a thread of their own.
void squares_launch(Squares *s) {
  s->out.assign(s->x.size(), 0.0);
  try {
    s->worker = std::thread(squares_run, s);
  } catch (const std::system_error &) {
    squares_run(s); // no thread to be had: on this one
  }
}

// Waits for the sums of the handle and returns them.
SEXP squares_take(SEXP handle, const char *message) {
  check(TYPEOF(handle) == EXTPTRSXP, message);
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

} // namespace

extern "C" SEXP squares_start(SEXP blocks, SEXP wide) {
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  check(TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1,
        "wide must be TRUE or FALSE");
  const R_xlen_t B = Rf_xlength(blocks);
  Squares *s;
  SEXP handle = PROTECT(squares_handle(blocks, &s));
  for (R_xlen_t b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b);
    Dims dx = matrix_dims(x, "x must be a matrix");
    check(TYPEOF(x) == REALSXP, "blocks must be double matrices");
    check(b == 0 || dx.cols == s->p, "blocks must have the same columns");
    s->p = dx.cols;
    s->x.push_back(REAL(x));
    s->n.push_back(dx.rows);
  }
  s->wide = LOGICAL(wide)[0] == TRUE;
  squares_launch(s);
  UNPROTECT(1);
  return handle;
}

extern "C" SEXP squares_finish(SEXP handle) {
  return squares_take(handle, "handle must come from squares_start");
}

extern "C" SEXP wsquares_start(SEXP blocks, SEXP weights, SEXP wide) {
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  const R_xlen_t B = Rf_xlength(blocks);
  check(TYPEOF(weights) == VECSXP && Rf_xlength(weights) == B,
        "weights must be a list with one vector per block");
  const bool wd = flag(wide, "wide must be TRUE or FALSE");
  Squares *s;
  SEXP keep = PROTECT(Rf_list2(blocks, weights));
  SEXP handle = PROTECT(squares_handle(keep, &s));
  for (R_xlen_t b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b), wb = VECTOR_ELT(weights, b);
    Dims dx = double_matrix(x, "blocks must be a list of double matrices");
    check(b == 0 || dx.cols == s->p, "blocks must have the same columns");
    check(TYPEOF(wb) == REALSXP && Rf_xlength(wb) == dx.rows,
          "weights must be a double vector with one element per row");
    s->p = dx.cols;
    s->x.push_back(REAL(x));
    s->w.push_back(REAL(wb));
    s->n.push_back(dx.rows);
  }
  s->wide = wd;
  squares_launch(s);
  UNPROTECT(2);
  return handle;
}

extern "C" SEXP wsquares_finish(SEXP handle) {
  return squares_take(handle, "handle must come from wsquares_start");
}
