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
  Poll poll = interrupt_poll();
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

// seed_update_blocks(blocks, cand, first, d2, lab, wide, threads): the
// same over every block of a list (d2 and lab lists of one vector per
// block) on one team of threads, fixed pieces of rows within each block;
// returns each block's sum of d2 as R's sum() takes it.
extern "C" SEXP seed_update_blocks(SEXP blocks, SEXP cand, SEXP first, SEXP d2,
                                   SEXP lab, SEXP wide, SEXP threads) {
  BEGIN_RCPP
  use_isa_option();
  check(TYPEOF(blocks) == VECSXP && TYPEOF(d2) == VECSXP &&
            TYPEOF(lab) == VECSXP && Rf_xlength(d2) == Rf_xlength(blocks) &&
            Rf_xlength(lab) == Rf_xlength(blocks),
        "blocks, d2 and lab must be lists of the same length");
  Dims dc = matrix_dims(cand, "cand must be a matrix");
  check(TYPEOF(cand) == REALSXP, "cand must be a double matrix");
  check(TYPEOF(first) == INTSXP && Rf_xlength(first) == 1 &&
            INTEGER(first)[0] >= 0 && INTEGER(first)[0] <= dc.rows,
        "first must be a candidate number");
  check(TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1,
        "wide must be TRUE or FALSE");
  check(TYPEOF(threads) == INTSXP && Rf_xlength(threads) == 1 &&
            INTEGER(threads)[0] >= 1,
        "threads must be a whole number of at least 1");
  const int B = static_cast<int>(Rf_xlength(blocks)), p = dc.cols;
  struct Part {
    const double *x;
    int n;
    double *d2;
    int *lab;
  };
  std::vector<Part> parts(B);
  const int piece = 1 << 14;
  std::vector<int> start(B + 1, 0);
  for (int b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b), db = VECTOR_ELT(d2, b),
         lb = VECTOR_ELT(lab, b);
    Dims dx = matrix_dims(x, "x must be a matrix");
    check(TYPEOF(x) == REALSXP && dx.cols == p, "cand does not fit x");
    check(TYPEOF(db) == REALSXP && Rf_xlength(db) == dx.rows &&
              TYPEOF(lb) == INTSXP && Rf_xlength(lb) == dx.rows,
          "d2 and lab must hold one value per row");
    parts[b] = {REAL(x), dx.rows, REAL(db), INTEGER(lb)};
    start[b + 1] = start[b] + dx.rows / piece + (dx.rows % piece > 0);
  }
  const int m = dc.rows, f = INTEGER(first)[0], tasks = start[B];
  std::vector<int> owner(tasks);
  for (int b = 0; b < B; b++)
    std::fill(owner.begin() + start[b], owner.begin() + start[b + 1], b);
  std::vector<double> tmin(f);
  seed_thresholds(REAL(cand), m, p, f, tmin.data());
  Team team(std::max(1, std::min(INTEGER(threads)[0], tasks)));
  const std::size_t per = prune_scratch(p);
  std::vector<double> scratch(per * team.size());
  const double *cp = REAL(cand);
  Poll poll = interrupt_poll();
  const bool done = team.run(
      tasks,
      [&](int t, int thread) {
        const Part &d = parts[owner[t]];
        const index_t b0 = static_cast<index_t>(t - start[owner[t]]) * piece;
        const index_t b1 = d.n - b0 > piece ? b0 + piece : d.n;
        seed_update(d.x, d.n, p, cp, m, f, tmin.data(), d.d2, d.lab, b0, b1,
                    scratch.data() + per * thread);
      },
      poll);
  if (!done)
    throw Rcpp::internal::InterruptedException();
  Rcpp::NumericVector totals(B);
  for (int b = 0; b < B; b++)
    totals[b] = weight_total(parts[b].d2, parts[b].n, LOGICAL(wide)[0] == TRUE);
  return totals;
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
