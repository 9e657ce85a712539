// Entry point for elbow()'s criteria (R/elbow.R), for the package's own
// driver, not for users: one pass over a block against a fit's centers and
// labels, for the Davies-Bouldin index and the simplified silhouette
// (kernels/criteria.h).
//
//   driver_criteria(x, centers, cl, threads): list(dist, silhouette):
//     dist[g], the sum of the distances of the rows labelled g to center g,
//     and silhouette, the sum of the rows' simplified silhouettes; both
//     added in row order, so the same bits for any number of threads.
//   With w, a double vector of row weights (else NULL): the sums of w[i]
//     times each row's distance and silhouette, in the same order.
//
// The threads compute the rows' distances and silhouettes, a stretch of
// rows at a time, into buffers; this thread then adds them up in row order.
// Only this thread calls R; an interrupt is looked for on it between pieces
// of work, and the other threads are joined before it is raised.
#include "kernels/exact_fp.h"

#include <algorithm>
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/criteria.h"
#include "kernels/threads.h"

using namespace blockmeans;

extern "C" SEXP driver_criteria(SEXP x, SEXP centers, SEXP cl, SEXP threads,
                                SEXP w) {
  BEGIN_RCPP
  check(TYPEOF(x) == REALSXP && TYPEOF(centers) == REALSXP,
        "x and centers must be double matrices");
  Dims dx = matrix_dims(x, "x must be a double matrix");
  Dims dc = matrix_dims(centers, "centers must be a double matrix");
  const int n = dx.rows, p = dx.cols, k = dc.rows;
  check(dc.cols == p, "centers must have the columns of x");
  check(k > 0, "centers must have at least one row");
  check(TYPEOF(cl) == INTSXP && Rf_xlength(cl) == n,
        "cl must be an integer vector with one element per row");
  thread_count(threads);
  check(Rf_isNull(w) || (TYPEOF(w) == REALSXP && Rf_xlength(w) == n),
        "w must be NULL or a double vector with one element per row");
  const double *pw = Rf_isNull(w) ? nullptr : REAL(w);
  const int nt = INTEGER(threads)[0];

  Rcpp::NumericVector dist(k);
  double total = 0.0;
  // tasks of whole tiles, about 2^22 distance terms each; stretches of a
  // few tasks per thread, so the buffers stay small whatever n
  const std::int64_t terms = static_cast<std::int64_t>(std::max(p, 1)) * k;
  const int tiles = static_cast<int>(std::max<std::int64_t>(
      1, std::min<std::int64_t>(64, ((std::int64_t(1) << 22) / terms) /
                                        criteria_tile)));
  const int rows = tiles * criteria_tile;
  const int stretch = static_cast<int>(
      std::min<std::int64_t>(std::max(n, 1), std::int64_t(rows) * 4 * nt));
  const int tasks_max = (stretch + rows - 1) / rows;
  Team team(std::max(1, std::min(nt, tasks_max)));
  std::vector<double> own(stretch), sil(stretch);
  std::vector<double> scratch(static_cast<std::size_t>(team.size()) *
                              criteria_tile * k);
  const double *px = REAL(x), *pc = REAL(centers);
  const int *pl = INTEGER(cl);
  Poll poll = interrupt_poll();
  for (int s0 = 0; s0 < n; s0 += stretch) {
    const int s1 =
        static_cast<int>(std::min<std::int64_t>(n, std::int64_t(s0) + stretch));
    const int tasks = (s1 - s0 + rows - 1) / rows;
    bool done = team.run(
        tasks,
        [&](int t, int thread) {
          const int b0 = s0 + t * rows;
          const int b1 = static_cast<int>(
              std::min<std::int64_t>(s1, std::int64_t(b0) + rows));
          criteria_rows(px, n, p, pc, k, pl, b0, b1, own.data() + (b0 - s0),
                        sil.data() + (b0 - s0),
                        scratch.data() + static_cast<std::size_t>(thread) *
                                             criteria_tile * k);
        },
        poll);
    if (!done)
      raise_interrupt();
    criteria_sums(pl, pw, k, s0, s1, own.data(), sil.data(), dist.begin(),
                  &total);
  }
  return Rcpp::List::create(Rcpp::Named("dist") = dist,
                            Rcpp::Named("silhouette") = total);
  END_RCPP
}
