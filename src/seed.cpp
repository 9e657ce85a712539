// Driver-only entry points for the starts (kernels/seed.cpp), called by the
// block store on objects it owns: d2 and lab are updated in place.
#include <algorithm>
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"
#include "kernels/threads.h"

using namespace blockmeans;

// seed_update(x, cand, first, d2, lab, wide, threads): brings each row's
// distance to the nearest candidate (d2) and its 0-based number (lab) up to
// date with candidates first .. m - 1 (0-based), fixed pieces of rows on up
// to `threads` threads (each row is one thread's, so the values do not
// depend on their number), and returns the sum of d2 as R's sum() takes
// it.
extern "C" SEXP seed_update(SEXP x, SEXP cand, SEXP first, SEXP d2, SEXP lab,
                            SEXP wide, SEXP threads) {
  BEGIN_RCPP
  use_isa_option();
  Dims dx = matrix_dims(x, "x must be a matrix");
  Dims dc = matrix_dims(cand, "cand must be a matrix");
  check(TYPEOF(x) == REALSXP && TYPEOF(cand) == REALSXP,
        "x and cand must be double matrices");
  check(dc.cols == dx.cols, "cand does not fit x");
  check(TYPEOF(d2) == REALSXP && Rf_xlength(d2) == dx.rows &&
            TYPEOF(lab) == INTSXP && Rf_xlength(lab) == dx.rows,
        "d2 and lab must hold one value per row");
  check(TYPEOF(first) == INTSXP && Rf_xlength(first) == 1 &&
            INTEGER(first)[0] >= 0 && INTEGER(first)[0] <= dc.rows,
        "first must be a candidate number");
  check(TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1,
        "wide must be TRUE or FALSE");
  check(TYPEOF(threads) == INTSXP && Rf_xlength(threads) == 1 &&
            INTEGER(threads)[0] >= 1,
        "threads must be a whole number of at least 1");
  const int m = dc.rows, f = INTEGER(first)[0];
  std::vector<double> tmin(f);
  seed_thresholds(REAL(cand), m, dc.cols, f, tmin.data());
  const int n = dx.rows, piece = 1 << 14;
  const int tasks = n / piece + (n % piece > 0);
  Team team(std::max(1, std::min(INTEGER(threads)[0], tasks)));
  const std::size_t per = prune_scratch(dx.cols);
  std::vector<double> scratch(per * team.size());
  const double *xp = REAL(x), *cp = REAL(cand);
  double *dp = REAL(d2);
  int *lp = INTEGER(lab);
  const int p = dx.cols;
  Poll poll = {interrupt_pending_poll, nullptr, 20};
  const bool done = team.run(
      tasks,
      [&](int t, int thread) {
        const index_t b0 = static_cast<index_t>(t) * piece;
        const index_t b1 = n - b0 > piece ? b0 + piece : n;
        seed_update(xp, n, p, cp, m, f, tmin.data(), dp, lp, b0, b1,
                    scratch.data() + per * thread);
      },
      poll);
  if (!done)
    throw Rcpp::internal::InterruptedException();
  return Rf_ScalarReal(weight_total(REAL(d2), n, LOGICAL(wide)[0] == TRUE));
  END_RCPP
}

// weight_pick(w, r, wide): the 1-based row that a draw r picks from the
// weights w, as which(cumsum(w) > r)[1] with the last positive weight as
// the fallback.
extern "C" SEXP weight_pick(SEXP w, SEXP r, SEXP wide) {
  check(TYPEOF(w) == REALSXP && TYPEOF(r) == REALSXP && Rf_xlength(r) == 1 &&
            TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1,
        "w and r must be double, wide TRUE or FALSE");
  check(Rf_xlength(w) <= INT_MAX, "too many weights");
  const int i = weight_pick(REAL(w), static_cast<int>(Rf_xlength(w)),
                            REAL(r)[0], LOGICAL(wide)[0] == TRUE);
  return Rf_ScalarInteger(i < 0 ? NA_INTEGER : i + 1);
}
