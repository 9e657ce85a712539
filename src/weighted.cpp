// Entry points of the driver for fits with row weights (kernels/weighted.h),
// beside the unweighted ones of driver.cpp, in the same shape:
//
//   driver_blocks_wpass(blocks, norms, weights, centers, labels, threads,
//     previous, bounds, combine): driver_blocks_pass() with a list of
//     weight vectors, one per block; each block's (or, combined, the
//     total) `weight` per cluster beside its `size`, and the weighted
//     means (combine_weighted_means()).
//   driver_blocks_wwss(blocks, weights, centers, labels, threads): each
//     block's weighted within-cluster sums (a list of vectors of length k).
//   weighted_squares_about(x, w, center, wide): one number.
//   weighted_colsums(x, w, mean, wide): list(sums, weight).
//   wsquares_start(), wsquares_finish(): the weighted total sum of squares
//     on a thread of its own (below).
//
// The arguments must already have their storage types; only this thread
// calls R, and an interrupt is looked for between pieces of work.
#include <system_error>
#include <thread>
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"
#include "kernels/threads.h"
#include "kernels/weighted.h"

using namespace blockmeans;

namespace {

bool flag(SEXP x, const char *message) {
  check(TYPEOF(x) == LGLSXP && Rf_xlength(x) == 1 &&
            LOGICAL(x)[0] != NA_LOGICAL,
        message);
  return LOGICAL(x)[0] == TRUE;
}

// The blocks, labels and weights of a list call, checked against p.
void read_blocks(SEXP blocks, SEXP weights, SEXP labels, int p,
                 std::vector<BlockData> &data, std::vector<const double *> &w) {
  const int B = static_cast<int>(data.size());
  for (int b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b), cl = VECTOR_ELT(labels, b),
         wb = VECTOR_ELT(weights, b);
    Dims dx = double_matrix(x, "blocks must be a list of double matrices");
    check(dx.cols == p, "centers must have the columns of x");
    check(TYPEOF(cl) == INTSXP && Rf_xlength(cl) == dx.rows,
          "cl must be an integer vector with one element per row");
    check(TYPEOF(wb) == REALSXP && Rf_xlength(wb) == dx.rows,
          "weights must be a double vector with one element per row");
    data[b] = {REAL(x), dx.rows, nullptr, INTEGER(cl), nullptr};
    w[b] = REAL(wb);
  }
}

} // namespace

extern "C" SEXP driver_blocks_wpass(SEXP blocks, SEXP norms, SEXP weights,
                                    SEXP centers, SEXP labels, SEXP threads,
                                    SEXP previous, SEXP bounds, SEXP combine) {
  BEGIN_RCPP
  use_isa_option();
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  const int B = static_cast<int>(Rf_xlength(blocks));
  check(TYPEOF(norms) == VECSXP && Rf_xlength(norms) == B,
        "norms must be a list with one vector per block");
  check(TYPEOF(weights) == VECSXP && Rf_xlength(weights) == B,
        "weights must be a list with one vector per block");
  check(TYPEOF(labels) == VECSXP && Rf_xlength(labels) == B,
        "labels must be a list with one vector per block");
  const bool bounded = !Rf_isNull(bounds);
  check(!bounded || (TYPEOF(bounds) == VECSXP && Rf_xlength(bounds) == B),
        "bounds must be a list with one vector per block");
  const bool combined = flag(combine, "combine must be TRUE or FALSE");
  Dims dc = double_matrix(centers, "centers must be a double matrix");
  const int k = dc.rows, p = dc.cols;
  check(k > 0, "centers must have at least one row");
  const int nt = thread_count(threads);
  if (bounded && !Rf_isNull(previous)) {
    Dims dp = double_matrix(previous, "previous must be a double matrix");
    check(dp.rows == k && dp.cols == p, "previous centers do not fit");
  }
  std::vector<BlockData> data(B);
  std::vector<const double *> w(B);
  read_blocks(blocks, weights, labels, p, data, w);
  for (int b = 0; b < B; b++) {
    SEXP nb = VECTOR_ELT(norms, b);
    check(TYPEOF(nb) == REALSXP && Rf_xlength(nb) == data[b].n,
          "norms must be a double vector with one element per row");
    data[b].norms = REAL(nb);
    if (bounded) {
      SEXP bb = VECTOR_ELT(bounds, b);
      check(TYPEOF(bb) == REALSXP &&
                Rf_xlength(bb) == 2 * static_cast<R_xlen_t>(data[b].n),
            "bounds must hold 2 doubles per row");
      data[b].bounds = REAL(bb);
    }
  }

  const std::size_t m = static_cast<std::size_t>(k) * p;
  const std::size_t kb = static_cast<std::size_t>(k) * B;
  std::vector<double> means(m * B), wsum(kb), tightened(B), scanned(B);
  std::vector<int> sizes(kb);
  std::vector<std::int64_t> changed(B);
  WeightedResult res = {means.data(),   sizes.data(),     wsum.data(),
                        changed.data(), tightened.data(), scanned.data()};
  if (!weighted_blocks_pass(
          data.data(), w.data(), B, p, REAL(centers), k,
          bounded && !Rf_isNull(previous) ? REAL(previous) : nullptr, bounded,
          NA_INTEGER, nt, interrupt_poll(), res, shared_team(nt)))
    throw Rcpp::internal::InterruptedException();

  auto unplaced = [&](int b) {
    std::int64_t placed = 0;
    for (int l = 0; l < k; l++)
      placed += sizes[static_cast<std::size_t>(b) * k + l];
    return static_cast<int>(data[b].n - placed);
  };
  if (combined) {
    Rcpp::NumericMatrix out(k, p);
    Rcpp::IntegerVector size(k), lost(B);
    Rcpp::NumericVector weight(k);
    combine_weighted_means(means.data(), sizes.data(), wsum.data(), B, k, p,
                           REAL(centers), out.begin(), size.begin(),
                           weight.begin());
    double moved = 0, tight = 0, scan = 0;
    for (int b = 0; b < B; b++) {
      moved += static_cast<double>(changed[b]);
      tight += tightened[b];
      scan += scanned[b];
      lost[b] = unplaced(b);
    }
    return Rcpp::List::create(
        Rcpp::Named("centers") = out, Rcpp::Named("size") = size,
        Rcpp::Named("weight") = weight, Rcpp::Named("changed") = moved,
        Rcpp::Named("unplaced") = lost, Rcpp::Named("tightened") = tight,
        Rcpp::Named("scanned") = scan);
  }
  Rcpp::List per_block(B);
  for (int b = 0; b < B; b++) {
    Rcpp::NumericMatrix mb(k, p);
    std::copy(means.begin() + m * b, means.begin() + m * (b + 1), mb.begin());
    const std::size_t o = static_cast<std::size_t>(k) * b;
    per_block[b] = Rcpp::List::create(
        Rcpp::Named("centers") = mb,
        Rcpp::Named("size") =
            Rcpp::IntegerVector(sizes.begin() + o, sizes.begin() + o + k),
        Rcpp::Named("weight") =
            Rcpp::NumericVector(wsum.begin() + o, wsum.begin() + o + k),
        Rcpp::Named("changed") = static_cast<int>(changed[b]),
        Rcpp::Named("unplaced") = unplaced(b),
        Rcpp::Named("tightened") = tightened[b],
        Rcpp::Named("scanned") = scanned[b]);
  }
  return per_block;
  END_RCPP
}

extern "C" SEXP driver_blocks_wwss(SEXP blocks, SEXP weights, SEXP centers,
                                   SEXP labels, SEXP threads) {
  BEGIN_RCPP
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  const int B = static_cast<int>(Rf_xlength(blocks));
  check(TYPEOF(weights) == VECSXP && Rf_xlength(weights) == B,
        "weights must be a list with one vector per block");
  check(TYPEOF(labels) == VECSXP && Rf_xlength(labels) == B,
        "labels must be a list with one vector per block");
  Dims dc = double_matrix(centers, "centers must be a double matrix");
  const int k = dc.rows, p = dc.cols;
  const int nt = thread_count(threads);
  std::vector<BlockData> data(B);
  std::vector<const double *> w(B);
  read_blocks(blocks, weights, labels, p, data, w);
  std::vector<double> wss(static_cast<std::size_t>(k) * B, 0.0);
  if (k > 0 &&
      !weighted_blocks_wss(data.data(), w.data(), B, p, REAL(centers), k,
                           wss.data(), nt, interrupt_poll(), shared_team(nt)))
    throw Rcpp::internal::InterruptedException();
  Rcpp::List out(B);
  for (int b = 0; b < B; b++)
    out[b] = Rcpp::NumericVector(wss.begin() + static_cast<std::size_t>(k) * b,
                                 wss.begin() +
                                     static_cast<std::size_t>(k) * (b + 1));
  return out;
  END_RCPP
}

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

// The weighted total sum of squares of a fit on a thread of its own, while
// the starts and passes run, as squares_start() does it without weights:
// wsquares_start(blocks, weights, wide) starts the weighted sum of squares
// of every block about the weighted column means of all blocks, as the
// driver takes them (one block: weighted_colsums() with mean; more: each
// block's weighted column sums, their sum over blocks as colSums() adds,
// over the total weight, the blocks' weights added as sum() adds), and
// returns a handle; wsquares_finish(handle) waits for it and returns the
// sums, one per block. The handle keeps the blocks and weights alive, and
// its finalizer waits for the thread.
namespace {

struct WeightedSquares {
  std::vector<const double *> x, w;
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

void wsquares_run(WeightedSquares *s) {
  const std::size_t B = s->x.size();
  const int p = s->p;
  std::vector<double> center(p);
  if (B == 1) {
    weighted_colsums(s->x[0], s->w[0], s->n[0], p, center.data(), true,
                     s->wide);
  } else {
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
  for (std::size_t b = 0; b < B; b++)
    s->out[b] = weighted_squares_about(s->x[b], s->w[b], s->n[b], p,
                                       center.data(), s->wide);
}

void wsquares_free(SEXP handle) {
  WeightedSquares *s =
      static_cast<WeightedSquares *>(R_ExternalPtrAddr(handle));
  if (!s)
    return;
  if (s->worker.joinable())
    s->worker.join();
  delete s;
  R_ClearExternalPtr(handle);
}

} // namespace

extern "C" SEXP wsquares_start(SEXP blocks, SEXP weights, SEXP wide) {
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  const R_xlen_t B = Rf_xlength(blocks);
  check(TYPEOF(weights) == VECSXP && Rf_xlength(weights) == B,
        "weights must be a list with one vector per block");
  const bool wd = flag(wide, "wide must be TRUE or FALSE");
  WeightedSquares *s = new WeightedSquares();
  SEXP keep = PROTECT(Rf_list2(blocks, weights));
  SEXP handle = PROTECT(R_MakeExternalPtr(s, R_NilValue, keep));
  R_RegisterCFinalizerEx(handle, wsquares_free, TRUE);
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
  s->out.assign(B, 0.0);
  try {
    s->worker = std::thread(wsquares_run, s);
  } catch (const std::system_error &) {
    wsquares_run(s); // no thread to be had: on this one
  }
  UNPROTECT(2);
  return handle;
}

extern "C" SEXP wsquares_finish(SEXP handle) {
  check(TYPEOF(handle) == EXTPTRSXP, "handle must come from wsquares_start");
  WeightedSquares *s =
      static_cast<WeightedSquares *>(R_ExternalPtrAddr(handle));
  check(s != nullptr, "the sums were already taken");
  if (s->worker.joinable())
    s->worker.join();
  SEXP out = PROTECT(Rf_allocVector(REALSXP, s->out.size()));
  std::copy(s->out.begin(), s->out.end(), REAL(out));
  wsquares_free(handle);
  UNPROTECT(1);
  return out;
}
