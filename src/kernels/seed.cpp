// The parts of the starts' work that need no vectors: the thresholds of
// seed_impl.h and the weighted draw, as R adds.
#include "exact_fp.h"

#include <cfloat>

#include "kernels.h"

#define BLOCKMEANS_TARGET
#include "prune_impl.h"

namespace blockmeans {

void seed_thresholds(const double *cand, int m, int p, int first,
                     double *tmin) {
  const Margins mg = margins(p);
  // a row of candidate a with d2 < t is settled against candidate j: with
  // A = sqrt(d2) up + s at least the row's exact distance to a and D at
  // most the distance from a to j, sqrt(d2) < (D - 4 s) / (2 up^2) gives
  // (A + s) up <= D - A, the test of settled(), so that the distance to j,
  // computed, would exceed d2
  const double den = 2.0 * mg.up * mg.up * mg.grow;
  for (int a = 0; a < first; a++) {
    double lowest = HUGE_VAL;
    for (int j = first; j < m; j++) {
      double s = 0.0;
      for (int c = 0; c < p; c++) {
        const double d = cand[a + static_cast<index_t>(c) * m] -
                         cand[j + static_cast<index_t>(c) * m];
        s += d * d;
      }
      const double r =
          ((dist_below(s, mg) - 4.0 * mg.tiny) * mg.shrink / den) * mg.shrink;
      const double t = r > 0.0 ? r * r * mg.shrink : -1.0;
      if (!(t >= lowest))
        lowest = t;
    }
    tmin[a] = lowest;
  }
}

template <class Acc> static double total_of(const double *w, int n) {
  Acc s = 0.0;
  for (int i = 0; i < n; i++)
    s += w[i];
  if (s > DBL_MAX)
    return HUGE_VAL;
  return static_cast<double>(s);
}

double weight_total(const double *w, int n, bool wide) {
  return wide ? total_of<long double>(w, n) : total_of<double>(w, n);
}

template <class Acc> static int pick_of(const double *w, int n, double r) {
  Acc s = 0.0;
  int last = -1;
  for (int i = 0; i < n; i++) {
    s += w[i];
    if (static_cast<double>(s) > r)
      return i;
    if (w[i] > 0)
      last = i;
  }
  return last;
}

int weight_pick(const double *w, int n, double r, bool wide) {
  return wide ? pick_of<long double>(w, n, r) : pick_of<double>(w, n, r);
}

template <class Acc>
static void run_add(long double *run, const double *w, int i0, int i1,
                    long double *marks) {
  Acc s = static_cast<Acc>(*run);
  for (int i = i0; i < i1; i++) {
    if (i % mark_rows == 0)
      marks[i / mark_rows] = s;
    s += w[i];
  }
  *run = s;
}

void weight_run_add(long double *run, const double *w, int i0, int i1,
                    bool wide, long double *marks) {
  if (wide)
    run_add<long double>(run, w, i0, i1, marks);
  else
    run_add<double>(run, w, i0, i1, marks);
}

double weight_run_total(long double run) {
  if (run > DBL_MAX)
    return HUGE_VAL;
  return static_cast<double>(run);
}

template <class Acc>
static int pick_marked(const double *w, int n, double r,
                       const long double *marks) {
  if (n == 0)
    return -1;
  // the last mark whose sum, as a double, does not exceed r: the running
  // sum first exceeds r within its stretch or after it
  const int nm = 1 + (n - 1) / mark_rows;
  int lo = 0, hi = nm; // marks[lo] <= r (marks[0] is 0 <= r, r >= 0)
  if (!(static_cast<double>(static_cast<Acc>(marks[0])) <= r))
    return pick_of<Acc>(w, n, r);
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (static_cast<double>(static_cast<Acc>(marks[mid])) > r)
      hi = mid;
    else
      lo = mid;
  }
  Acc s = static_cast<Acc>(marks[lo]);
  for (int i = lo * mark_rows; i < n; i++) {
    s += w[i];
    if (static_cast<double>(s) > r)
      return i;
  }
  // no running sum exceeds r: the last positive weight
  for (int i = n - 1; i >= 0; i--)
    if (w[i] > 0)
      return i;
  return -1;
}

int weight_pick_marked(const double *w, int n, double r, bool wide,
                       const long double *marks) {
  return wide ? pick_marked<long double>(w, n, r, marks)
              : pick_marked<double>(w, n, r, marks);
}

} // namespace blockmeans
