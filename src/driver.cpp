// Entry points for the package's own driver (R/store_local.R, R/fit.R), not for
// users: the pass, the row norms and the within-cluster sums over blocks on
// several threads (kernels/threads.h), with the results of the single-
// threaded routines bit for bit.
//
//   driver_pass(x, norms, centers, cl, threads): writes the labels into cl
//     (a buffer of the caller's own, which holds the previous labels) and
//     returns list(centers = the means, size, changed, unplaced,
//     tightened = 0, scanned = n): the rows whose label changed and those
//     labelled NA.
//   driver_norms(x, threads): a new vector.
//   driver_fill(n, value, threads): a new vector of n values, below.
//   driver_blocks_pass(), driver_blocks_wss(): every block of a list at
//     once, below; the pass with distance bounds, which give the same
//     labels with fewer distances, is only there.
//
// The threads of these calls (and of seed.cpp's) are kept from one call to
// the next (shared_team()) until driver_release(), which the fit calls when
// it ends, so that a pass does not start and join its threads every time.
//
// The arguments must already have their storage types (nothing is
// converted, so that cl is written where the caller keeps it). Only this
// thread calls R; the others run the kernels on pointers taken here. An
// interrupt is looked for on this thread between pieces of work; the other
// threads then finish their piece and are joined before it is raised.
#include <algorithm>
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"
#include "kernels/threads.h"
#include "kernels/weighted.h"

using namespace blockmeans;

extern "C" SEXP driver_pass(SEXP x, SEXP norms, SEXP centers, SEXP cl,
                            SEXP threads) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = double_matrix(x, "x must be a double matrix");
  Dims dc = double_matrix(centers, "centers must be a double matrix");
  const int n = dx.rows, p = dx.cols, k = dc.rows;
  check(TYPEOF(norms) == REALSXP && Rf_xlength(norms) == n,
        "norms must be a double vector with one element per row");
  check(dc.cols == p, "centers must have the columns of x");
  check(TYPEOF(cl) == INTSXP && Rf_xlength(cl) == n,
        "cl must be an integer vector with one element per row");
  check(k > 0 || n == 0, "centers must have at least one row");
  const int nt = thread_count(threads);
  Rcpp::NumericMatrix means(k, p);
  Rcpp::IntegerVector size(k);
  PassOutcome o = threaded_pass(
      REAL(x), n, p, REAL(norms), REAL(centers), k, INTEGER(cl), means.begin(),
      size.begin(), NA_INTEGER, nt, interrupt_poll(), nullptr, shared_team(nt));
  if (o.stopped)
    throw Rcpp::internal::InterruptedException();
  return Rcpp::List::create(
      Rcpp::Named("centers") = means, Rcpp::Named("size") = size,
      Rcpp::Named("changed") = static_cast<int>(o.changed),
      Rcpp::Named("unplaced") = static_cast<int>(o.unplaced),
      Rcpp::Named("tightened") = 0.0,
      Rcpp::Named("scanned") = static_cast<double>(n));
  END_RCPP
}

extern "C" SEXP driver_norms(SEXP x, SEXP threads) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = double_matrix(x, "x must be a double matrix");
  const int nt = thread_count(threads);
  // not filled here: the threads write every element (and so take the
  // first touch of its pages, which a large vector costs, side by side)
  Rcpp::NumericVector norms(Rf_allocVector(REALSXP, dx.rows));
  if (!threaded_norms(REAL(x), dx.rows, dx.cols, norms.begin(), nt,
                      interrupt_poll(), shared_team(nt)))
    throw Rcpp::internal::InterruptedException();
  return norms;
  END_RCPP
}

// driver_fill(n, value, threads): a new vector of n copies of value (an
// integer or a double), written in ranges by the team of the passes: the
// per-row buffers of a fit (labels, distance bounds), whose pages are
// then first touched on all the threads at once, not on R's.
extern "C" SEXP driver_fill(SEXP n, SEXP value, SEXP threads) {
  BEGIN_RCPP
  check(TYPEOF(n) == REALSXP && Rf_xlength(n) == 1 && REAL(n)[0] >= 0 &&
            REAL(n)[0] <= 4503599627370496.0,
        "n must be a count");
  check((TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) &&
            Rf_xlength(value) == 1,
        "value must be one integer or double");
  const R_xlen_t len = static_cast<R_xlen_t>(REAL(n)[0]);
  const int nt = thread_count(threads);
  const bool ints = TYPEOF(value) == INTSXP;
  Rcpp::RObject out(Rf_allocVector(TYPEOF(value), len));
  int *pi = ints ? INTEGER(out) : nullptr;
  double *pd = ints ? nullptr : REAL(out);
  const int vi = ints ? INTEGER(value)[0] : 0;
  const double vd = ints ? 0.0 : REAL(value)[0];
  // ranges of 2^16 elements; one thread for a small vector
  const R_xlen_t span = 65536;
  const R_xlen_t tasks = (len + span - 1) / span;
  auto fill = [&](int t, int) {
    const R_xlen_t a = static_cast<R_xlen_t>(t) * span,
                   b = std::min(len, a + span);
    if (ints)
      std::fill(pi + a, pi + b, vi);
    else
      std::fill(pd + a, pd + b, vd);
  };
  const int use = static_cast<int>(std::min<R_xlen_t>(nt, tasks));
  if (use <= 1) {
    for (R_xlen_t t = 0; t < tasks; t++)
      fill(static_cast<int>(t), 0);
  } else {
    TeamUse team(shared_team(nt), use);
    if (!team.team().run(static_cast<int>(tasks), fill, interrupt_poll()))
      throw Rcpp::internal::InterruptedException();
  }
  return out;
  END_RCPP
}

namespace {

// The blocks of a list call, checked against p, with their labels and,
// when the lists are given (not NULL), their norms, weights and bounds: a
// list of one element per block each, checked first (norms, weights,
// labels, bounds, as the calls take them).
std::vector<BlockData> read_blocks(SEXP blocks, SEXP norms, SEXP weights,
                                   SEXP labels, SEXP bounds, int p,
                                   std::vector<const double *> &w) {
  const R_xlen_t B = Rf_xlength(blocks);
  check(Rf_isNull(norms) || (TYPEOF(norms) == VECSXP && Rf_xlength(norms) == B),
        "norms must be a list with one vector per block");
  check(Rf_isNull(weights) ||
            (TYPEOF(weights) == VECSXP && Rf_xlength(weights) == B),
        "weights must be a list with one vector per block");
  check(TYPEOF(labels) == VECSXP && Rf_xlength(labels) == B,
        "labels must be a list with one vector per block");
  check(Rf_isNull(bounds) ||
            (TYPEOF(bounds) == VECSXP && Rf_xlength(bounds) == B),
        "bounds must be a list with one vector per block");
  std::vector<BlockData> data(B);
  w.assign(Rf_isNull(weights) ? 0 : B, nullptr);
  for (R_xlen_t b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b), cl = VECTOR_ELT(labels, b);
    Dims dx = double_matrix(x, "blocks must be a list of double matrices");
    check(dx.cols == p, "centers must have the columns of x");
    check(TYPEOF(cl) == INTSXP && Rf_xlength(cl) == dx.rows,
          "cl must be an integer vector with one element per row");
    data[b] = {REAL(x), dx.rows, nullptr, INTEGER(cl), nullptr};
    if (!Rf_isNull(norms)) {
      SEXP nb = VECTOR_ELT(norms, b);
      check(TYPEOF(nb) == REALSXP && Rf_xlength(nb) == dx.rows,
            "norms must be a double vector with one element per row");
      data[b].norms = REAL(nb);
    }
    if (!Rf_isNull(weights)) {
      SEXP wb = VECTOR_ELT(weights, b);
      check(TYPEOF(wb) == REALSXP && Rf_xlength(wb) == dx.rows,
            "weights must be a double vector with one element per row");
      w[b] = REAL(wb);
    }
    if (!Rf_isNull(bounds)) {
      SEXP bb = VECTOR_ELT(bounds, b);
      check(TYPEOF(bb) == REALSXP &&
                Rf_xlength(bb) == 2 * static_cast<R_xlen_t>(dx.rows),
            "bounds must hold 2 doubles per row");
      data[b].bounds = REAL(bb);
    }
  }
  return data;
}

// A pass's list, `weight` only with weights (not NULL); changed and
// unplaced as the caller counts them (per block or in total).
template <class Changed, class Unplaced>
Rcpp::List pass_list(SEXP centers, SEXP size, SEXP weight, Changed changed,
                     Unplaced unplaced, double tightened, double scanned) {
  using Rcpp::Named;
  if (Rf_isNull(weight))
    return Rcpp::List::create(
        Named("centers") = centers, Named("size") = size,
        Named("changed") = changed, Named("unplaced") = unplaced,
        Named("tightened") = tightened, Named("scanned") = scanned);
  return Rcpp::List::create(
      Named("centers") = centers, Named("size") = size,
      Named("weight") = weight, Named("changed") = changed,
      Named("unplaced") = unplaced, Named("tightened") = tightened,
      Named("scanned") = scanned);
}

// driver_blocks_pass() and driver_blocks_wpass() (weights not NULL).
SEXP pass_over_blocks(SEXP blocks, SEXP norms, SEXP weights, SEXP centers,
                      SEXP labels, SEXP threads, SEXP previous, SEXP bounds,
                      SEXP combine, SEXP continuing) {
  use_isa_option();
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  check(TYPEOF(norms) == VECSXP,
        "norms must be a list with one vector per block");
  const bool weighted = !Rf_isNull(weights);
  check(!weighted || TYPEOF(weights) == VECSXP,
        "weights must be a list with one vector per block");
  const bool combined = flag(combine, "combine must be TRUE or FALSE");
  const bool cont = !Rf_isNull(continuing) &&
                    flag(continuing, "continuing must be TRUE or FALSE") &&
                    combined;
  Dims dc = double_matrix(centers, "centers must be a double matrix");
  const int k = dc.rows, p = dc.cols;
  check(k > 0, "centers must have at least one row");
  const int nt = thread_count(threads);
  const bool bounded = !Rf_isNull(bounds);
  if (bounded && !Rf_isNull(previous)) {
    Dims dp = double_matrix(previous, "previous must be a double matrix");
    check(dp.rows == k && dp.cols == p, "previous centers do not fit");
  }
  std::vector<const double *> w;
  std::vector<BlockData> data =
      read_blocks(blocks, norms, weights, labels, bounds, p, w);
  const int B = static_cast<int>(data.size());

  const std::size_t m = static_cast<std::size_t>(k) * p;
  const std::size_t kb = static_cast<std::size_t>(k) * B;
  std::vector<double> means(m * B), wsum(weighted ? kb : 0), tightened(B),
      scanned(B);
  std::vector<int> sizes(kb);
  std::vector<std::int64_t> changed(B);
  BlocksResult res = {means.data(),     sizes.data(),   changed.data(),
                      tightened.data(), scanned.data(), wsum.data()};
  std::vector<unsigned char> same(cont ? k : 0, 0);
  if (!blocks_pass(data.data(), B, p, REAL(centers), k,
                   bounded && !Rf_isNull(previous) ? REAL(previous) : nullptr,
                   bounded, NA_INTEGER, nt, interrupt_poll(), res,
                   shared_team(nt), cont ? same.data() : nullptr,
                   weighted ? w.data() : nullptr))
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
    Rcpp::NumericVector weight(weighted ? k : 0);
    if (weighted) {
      combine_weighted_means(means.data(), sizes.data(), wsum.data(), B, k, p,
                             REAL(centers), out.begin(), size.begin(),
                             weight.begin());
    } else {
      combine_block_means(means.data(), sizes.data(), B, k, p, REAL(centers),
                          out.begin(), size.begin());
    }
    // the clusters whose means were not taken again keep their centers
    for (int l = 0; l < static_cast<int>(same.size()); l++)
      if (same[l])
        for (int c = 0; c < p; c++)
          out[l + static_cast<R_xlen_t>(c) * k] =
              REAL(centers)[l + static_cast<R_xlen_t>(c) * k];
    double moved = 0, tight = 0, scan = 0;
    for (int b = 0; b < B; b++) {
      moved += static_cast<double>(changed[b]);
      tight += tightened[b];
      scan += scanned[b];
      lost[b] = unplaced(b);
    }
    return pass_list(out, size, weighted ? SEXP(weight) : R_NilValue, moved,
                     lost, tight, scan);
  }
  Rcpp::List per_block(B);
  for (int b = 0; b < B; b++) {
    Rcpp::NumericMatrix mb(k, p);
    std::copy(means.begin() + m * b, means.begin() + m * (b + 1), mb.begin());
    const std::size_t o = static_cast<std::size_t>(k) * b;
    Rcpp::IntegerVector sb(sizes.begin() + o, sizes.begin() + o + k);
    Rcpp::NumericVector wb(weighted ? wsum.begin() + o : wsum.begin(),
                           weighted ? wsum.begin() + o + k : wsum.begin());
    per_block[b] = pass_list(mb, sb, weighted ? SEXP(wb) : R_NilValue,
                             static_cast<int>(changed[b]), unplaced(b),
                             tightened[b], scanned[b]);
  }
  return per_block;
}

// driver_blocks_wss() and driver_blocks_wwss() (weights not NULL).
SEXP wss_over_blocks(SEXP blocks, SEXP weights, SEXP centers, SEXP labels,
                     SEXP threads) {
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  const bool weighted = !Rf_isNull(weights);
  check(!weighted || TYPEOF(weights) == VECSXP,
        "weights must be a list with one vector per block");
  Dims dc = double_matrix(centers, "centers must be a double matrix");
  const int k = dc.rows, p = dc.cols;
  const int nt = thread_count(threads);
  std::vector<const double *> w;
  std::vector<BlockData> data =
      read_blocks(blocks, R_NilValue, weights, labels, R_NilValue, p, w);
  const int B = static_cast<int>(data.size());
  std::vector<double> wss(static_cast<std::size_t>(k) * B, 0.0);
  const bool done =
      k == 0 ||
      (weighted ? weighted_blocks_wss(data.data(), w.data(), B, p,
                                      REAL(centers), k, wss.data(), nt,
                                      interrupt_poll(), shared_team(nt))
                : blocks_wss(data.data(), B, p, REAL(centers), k, wss.data(),
                             nt, interrupt_poll(), shared_team(nt)));
  if (!done)
    throw Rcpp::internal::InterruptedException();
  Rcpp::List out(B);
  for (int b = 0; b < B; b++)
    out[b] = Rcpp::NumericVector(wss.begin() + static_cast<std::size_t>(k) * b,
                                 wss.begin() +
                                     static_cast<std::size_t>(k) * (b + 1));
  return out;
}

} // namespace

// driver_blocks_pass(blocks, norms, centers, labels, threads, previous,
// bounds, combine, continuing): the pass of driver_pass over every block of
// a list on one team of threads (blocks_pass), the labels written into the
// vectors of `labels` and the bounds into those of `bounds` (a list, or
// NULL for a pass without bounds). With combine FALSE, one list per block
// as driver_pass returns it; with combine TRUE, one list: the blocks' means
// combined (centers, combine_block_means() with `centers` for the clusters
// without rows), the total size, the total changed, tightened and scanned
// counts and the rows left unplaced per block. continuing TRUE (with
// combine only) says that `centers` are what the previous pass of the fit
// returned for the labels as they are: the clusters no row entered or left
// then keep them, and their sums are not taken again (blocks_pass()).
extern "C" SEXP driver_blocks_pass(SEXP blocks, SEXP norms, SEXP centers,
                                   SEXP labels, SEXP threads, SEXP previous,
                                   SEXP bounds, SEXP combine, SEXP continuing) {
  BEGIN_RCPP
  check(!Rf_isNull(continuing), "continuing must be TRUE or FALSE");
  return pass_over_blocks(blocks, norms, R_NilValue, centers, labels, threads,
                          previous, bounds, combine, continuing);
  END_RCPP
}

// driver_blocks_wpass(blocks, norms, weights, centers, labels, threads,
// previous, bounds, combine): driver_blocks_pass() with a list of weight
// vectors, one per block; each block's (or, combined, the total) `weight`
// per cluster beside its `size`, and the weighted means
// (combine_weighted_means()).
extern "C" SEXP driver_blocks_wpass(SEXP blocks, SEXP norms, SEXP weights,
                                    SEXP centers, SEXP labels, SEXP threads,
                                    SEXP previous, SEXP bounds, SEXP combine) {
  BEGIN_RCPP
  check(TYPEOF(weights) == VECSXP,
        "weights must be a list with one vector per block");
  return pass_over_blocks(blocks, norms, weights, centers, labels, threads,
                          previous, bounds, combine, R_NilValue);
  END_RCPP
}

// driver_blocks_wss(blocks, centers, labels, threads): each block's
// within-cluster sums as wss_by_term() adds them, on one team of threads;
// a list of numeric vectors of length k.
extern "C" SEXP driver_blocks_wss(SEXP blocks, SEXP centers, SEXP labels,
                                  SEXP threads) {
  BEGIN_RCPP
  return wss_over_blocks(blocks, R_NilValue, centers, labels, threads);
  END_RCPP
}

// driver_blocks_wwss(blocks, weights, centers, labels, threads): each
// block's weighted within-cluster sums (a list of vectors of length k).
extern "C" SEXP driver_blocks_wwss(SEXP blocks, SEXP weights, SEXP centers,
                                   SEXP labels, SEXP threads) {
  BEGIN_RCPP
  check(TYPEOF(weights) == VECSXP,
        "weights must be a list with one vector per block");
  return wss_over_blocks(blocks, weights, centers, labels, threads);
  END_RCPP
}

// driver_cores(): the processors this process may run on, the default
// number of threads.
extern "C" SEXP driver_cores() { return Rf_ScalarInteger(usable_cores()); }

// driver_release(): joins the threads kept for the driver's calls (they are
// started again by the next call that needs them).
extern "C" SEXP driver_release() {
  release_shared_team();
  return R_NilValue;
}
