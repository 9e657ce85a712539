// blockmeans_prune_pass(x, centers, previous, cl, bounds): the driver's
// Lloyd pass with distance bounds. Not one of the package's three routines:
// only the block store calls it, on objects it owns.
//
// x (n x p) and centers (k x p) are double matrices; previous is NULL or
// the centers that the bounds were computed for; cl holds the labels of
// the previous pass (NA for none) and bounds (2n doubles) each row's bounds.
// cl and bounds are updated in place. Returns list(centers, size, changed,
// tightened, scanned, unplaced): the means and counts exactly as
// dkmeans_Lloyd gives them, the number of rows whose label changed, the
// numbers of rows that needed the distance to their own center and all k
// distances, and the number of rows left without a label.
#include <algorithm>
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"

using namespace blockmeans;

extern "C" SEXP blockmeans_prune_pass(SEXP x, SEXP centers, SEXP previous,
                                      SEXP cl, SEXP bounds) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = matrix_dims(x, "x must be a matrix");
  Dims dc = matrix_dims(centers, "centers must be a matrix");
  const int n = dx.rows, p = dx.cols, k = dc.rows;
  check(TYPEOF(x) == REALSXP && TYPEOF(centers) == REALSXP,
        "x and centers must be double matrices");
  check(dc.cols == p && (k > 0 || n == 0), "centers do not fit x");
  check(TYPEOF(cl) == INTSXP && Rf_xlength(cl) == n, "cl must hold n labels");
  check(TYPEOF(bounds) == REALSXP &&
            Rf_xlength(bounds) == 2 * static_cast<R_xlen_t>(n),
        "bounds must hold 2n doubles");
  const bool carried = !Rf_isNull(previous);
  if (carried) {
    Dims dp = matrix_dims(previous, "previous must be a matrix");
    check(TYPEOF(previous) == REALSXP && dp.rows == k && dp.cols == p,
          "previous centers do not fit");
  }

  const index_t m = static_cast<index_t>(k) * p;
  std::vector<double> drift(k), other(k), sums(m, 0.0),
      scratch(prune_scratch(p));
  std::vector<int> nc(k, 0);
  const bool moved = carried && center_drift(REAL(previous), REAL(centers), k,
                                             p, drift.data(), other.data());
  const double *dp = moved ? drift.data() : nullptr;
  const double *op = moved ? other.data() : nullptr;

  // the rows in pieces, so that an interrupt is seen between them; the
  // sums take the rows in row order across the pieces
  PruneCounts counts = {0, 0, 0, 0, 0};
  const index_t piece = 1 << 16;
  for (index_t b0 = 0; b0 < n; b0 += piece) {
    const index_t b1 = n - b0 > piece ? b0 + piece : n;
    prune_pass(REAL(x), n, p, REAL(centers), k, dp, op, INTEGER(cl),
               REAL(bounds), NA_INTEGER, b0, b1, sums.data(), nc.data(),
               scratch.data(), &counts);
    if (b1 < n && interrupt_pending())
      raise_interrupt();
  }

  Rcpp::NumericMatrix means(k, p);
  Rcpp::IntegerVector size(nc.begin(), nc.end());
  for (int c = 0; c < p; c++)
    for (int l = 0; l < k; l++)
      means[l + static_cast<index_t>(c) * k] =
          sums[static_cast<index_t>(l) * p + c] / static_cast<double>(nc[l]);
  return Rcpp::List::create(
      Rcpp::Named("centers") = means, Rcpp::Named("size") = size,
      Rcpp::Named("changed") = static_cast<double>(counts.changed),
      Rcpp::Named("tightened") = static_cast<double>(counts.tightened),
      Rcpp::Named("scanned") = static_cast<double>(counts.scanned),
      Rcpp::Named("unplaced") = static_cast<double>(counts.unplaced));
  END_RCPP
}
