// Entry points for the package's own driver (R/blocks.R), not for users:
// the pass, the row norms and the within-cluster sums over one block on
// several threads (kernels/threads.h), with the results of the single-
// threaded routines bit for bit.
//
//   driver_pass(x, norms, centers, cl, threads, previous, bounds): writes
//     the labels into cl (the store's own buffer, which holds the previous
//     labels) and returns list(centers = the means, size, changed,
//     unplaced, tightened, scanned): the rows whose label changed, those
//     labelled NA, and those that needed the distance to their own center
//     or all k distances. With bounds (2 doubles per row, the store's own,
//     for the centers `previous` or for none when previous is NULL) the
//     rows are labelled with distance bounds (prune_assign), which give the
//     same labels with fewer distances, and the bounds are updated in place.
//   driver_norms(x, threads), driver_wss(x, centers, cl, threads): new
//     vectors.
//
// The arguments must already have their storage types (nothing is
// converted, so that cl is written where the caller keeps it). Only this
// thread calls R; the others run the kernels on pointers taken here. An
// interrupt is looked for on this thread between pieces of work; the other
// threads then finish their piece and are joined before it is raised.
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"
#include "kernels/threads.h"

using namespace blockmeans;

namespace {

Poll r_poll() {
  Poll poll = {interrupt_pending_poll, nullptr, 20};
  return poll;
}

Dims double_matrix(SEXP arg, const char *message) {
  check(TYPEOF(arg) == REALSXP, message);
  return matrix_dims(arg, message);
}

// Labels with distance bounds, for threaded_pass: each thread on its own
// scratch space and counts.
struct Bounded {
  const double *x, *centers, *drift, *other;
  int n, p, k;
  double *bounds;
  std::vector<double> scratch;
  std::size_t per_thread;
  std::vector<PruneCounts> counts;
};

void bounded_labels(void *data, int *cl, int b0, int b1, int thread) {
  Bounded &b = *static_cast<Bounded *>(data);
  prune_assign(b.x, b.n, b.p, b.centers, b.k, b.drift, b.other, cl, b.bounds,
               NA_INTEGER, b0, b1, b.scratch.data() + thread * b.per_thread,
               &b.counts[thread]);
}

int thread_count(SEXP threads) {
  check(TYPEOF(threads) == INTSXP && Rf_xlength(threads) == 1 &&
            INTEGER(threads)[0] >= 1,
        "threads must be a whole number of at least 1");
  return INTEGER(threads)[0];
}

} // namespace

extern "C" SEXP driver_pass(SEXP x, SEXP norms, SEXP centers, SEXP cl,
                            SEXP threads, SEXP previous, SEXP bounds) {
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
  const bool bounded = !Rf_isNull(bounds);
  if (bounded) {
    check(TYPEOF(bounds) == REALSXP &&
              Rf_xlength(bounds) == 2 * static_cast<R_xlen_t>(n),
          "bounds must hold 2 doubles per row");
    if (!Rf_isNull(previous)) {
      Dims dp = double_matrix(previous, "previous must be a double matrix");
      check(dp.rows == k && dp.cols == p, "previous centers do not fit");
    }
  }

  Rcpp::NumericMatrix means(k, p);
  Rcpp::IntegerVector size(k);
  Bounded b;
  std::vector<double> drift, other;
  Labeller labeller = {bounded_labels, &b};
  if (bounded) {
    drift.resize(k);
    other.resize(k);
    const bool moved =
        !Rf_isNull(previous) && center_drift(REAL(previous), REAL(centers), k,
                                             p, drift.data(), other.data());
    b.x = REAL(x);
    b.centers = REAL(centers);
    b.drift = moved ? drift.data() : nullptr;
    b.other = moved ? other.data() : nullptr;
    b.n = n;
    b.p = p;
    b.k = k;
    b.bounds = REAL(bounds);
    b.per_thread = prune_scratch(p);
    b.scratch.resize(b.per_thread * nt);
    b.counts.assign(nt, PruneCounts());
  }
  PassOutcome o = threaded_pass(REAL(x), n, p, REAL(norms), REAL(centers), k,
                                INTEGER(cl), means.begin(), size.begin(),
                                NA_INTEGER, nt, r_poll(),
                                bounded ? &labeller : nullptr);
  if (o.stopped)
    throw Rcpp::internal::InterruptedException();
  double tightened = 0, scanned = n;
  if (bounded) {
    scanned = 0;
    for (const PruneCounts &c : b.counts) {
      tightened += static_cast<double>(c.tightened);
      scanned += static_cast<double>(c.scanned);
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("centers") = means, Rcpp::Named("size") = size,
      Rcpp::Named("changed") = static_cast<int>(o.changed),
      Rcpp::Named("unplaced") = static_cast<int>(o.unplaced),
      Rcpp::Named("tightened") = tightened, Rcpp::Named("scanned") = scanned);
  END_RCPP
}

extern "C" SEXP driver_norms(SEXP x, SEXP threads) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = double_matrix(x, "x must be a double matrix");
  const int nt = thread_count(threads);
  Rcpp::NumericVector norms(dx.rows);
  if (!threaded_norms(REAL(x), dx.rows, dx.cols, norms.begin(), nt, r_poll()))
    throw Rcpp::internal::InterruptedException();
  return norms;
  END_RCPP
}

extern "C" SEXP driver_wss(SEXP x, SEXP centers, SEXP cl, SEXP threads) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = double_matrix(x, "x must be a double matrix");
  Dims dc = double_matrix(centers, "centers must be a double matrix");
  check(dc.cols == dx.cols, "centers must have the columns of x");
  check(TYPEOF(cl) == INTSXP && Rf_xlength(cl) == dx.rows,
        "cl must be an integer vector with one element per row");
  const int nt = thread_count(threads);
  Rcpp::NumericVector wss(dc.rows);
  if (!threaded_wss(REAL(x), dx.rows, dx.cols, REAL(centers), dc.rows,
                    INTEGER(cl), wss.begin(), nt, r_poll()))
    throw Rcpp::internal::InterruptedException();
  return wss;
  END_RCPP
}
