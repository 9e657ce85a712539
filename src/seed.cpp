// Driver-only entry points for the starts (kernels/seed.cpp), called by the
// block store on objects it owns: d2 and lab are updated in place.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "boundary.h"
#include "interrupt.h"
#include "kernels/kernels.h"
#include "kernels/seed_rng.h"
#include "kernels/threads.h"

using namespace blockmeans;

// Runs update(t, thread) for t = 0 .. tasks - 1 on the team and add(t)
// after each, in order of t: on one thread right after the update (the
// piece is still in cache); on more, the thread that updated a piece adds
// every piece in order that is ready, unless another is adding already
// (which then takes it), so no thread waits for another and R's thread
// may first take work of its own. first(thread) runs at the start of every
// task. False when poll asked to stop.
template <class F, class U, class A>
static bool update_then_add(Team &team, int tasks, const F &first,
                            const U &update, const A &add, const Poll &poll) {
  if (team.size() == 1)
    return team.run(
        tasks,
        [&](int t, int thread) {
          first(thread);
          update(t, thread);
          add(t);
        },
        poll);
  std::vector<std::atomic<char>> ready(tasks);
  for (int t = 0; t < tasks; t++)
    ready[t].store(0, std::memory_order_relaxed);
  // the next piece to add, and whether a thread is adding (it alone moves
  // `next`); sequentially consistent, so that a piece made ready while
  // another thread adds is seen by that thread once it stops, or by this
  // one: the one that stops adding looks again
  std::atomic<int> next{0};
  std::atomic<bool> adding{false};
  return team.run(
      tasks,
      [&](int t, int thread) {
        first(thread);
        update(t, thread);
        ready[t].store(1);
        for (;;) {
          if (adding.exchange(true))
            return;
          int i = next.load();
          while (i < tasks && ready[i].load()) {
            add(i);
            next.store(++i);
          }
          adding.store(false);
          if (!(i < tasks && ready[i].load()))
            return;
        }
      },
      poll);
}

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
  thread_count(threads);
  const int m = dc.rows, f = INTEGER(first)[0];
  std::vector<double> tmin(f);
  seed_thresholds(REAL(cand), m, dc.cols, f, tmin.data());
  const int n = dx.rows, piece = 1 << 14;
  const int tasks = n / piece + (n % piece > 0);
  TeamUse use(shared_team(INTEGER(threads)[0]),
              std::max(1, std::min(INTEGER(threads)[0], tasks)));
  Team &team = use.team();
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

// The uniforms of one block, as stats::runif() draws them from the
// generator state `state` (a .Random.seed), which is made R's .Random.seed
// as for runif(): R's default Mersenne-Twister runs here on a copy of the
// state (MersenneR: the same doubles, a batch at a time), any other kind
// through unif_rand(), a call per draw. R's thread only.
class BlockDraws {
public:
  explicit BlockDraws(SEXP state) {
    Rf_defineVar(Rf_install(".Random.seed"), state, R_GlobalEnv);
    GetRNGstate();
    // kind code: the uniform generator is its last two digits, 3 for
    // Mersenne-Twister; its state is mti and 624 words
    own_ = TYPEOF(state) == INTSXP && Rf_xlength(state) == 2 + MersenneR::N &&
           INTEGER(state)[0] >= 0 && INTEGER(state)[0] % 100 == 3 &&
           mt_.load(INTEGER(state) + 1);
  }

  // the next n uniforms into u; `drawn` counts the draws of every block,
  // for an interrupt check each 2^20: false when one came (u incomplete)
  bool next(double *u, int n, std::size_t &drawn) {
    const std::size_t every = 1u << 20;
    int i = 0;
    while (i < n) {
      const std::size_t room = every - drawn % every;
      const int take = room < static_cast<std::size_t>(n - i)
                           ? static_cast<int>(room)
                           : n - i;
      if (own_)
        mt_.fill(u + i, take);
      else
        for (int j = 0; j < take; j++) {
          double v;
          do
            v = unif_rand();
          while (v <= 0 || v >= 1);
          u[i + j] = v;
        }
      i += take;
      drawn += take;
      if (drawn % every == 0 && interrupt_pending())
        return false;
    }
    return true;
  }

  // the generator state after the draws, as .Random.seed holds it once R
  // has stored its own (`like`: the state the draws started from)
  SEXP state(SEXP like) {
    if (!own_) {
      PutRNGstate();
      return Rf_duplicate(
          Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed")));
    }
    SEXP out = Rf_duplicate(like);
    mt_.save(INTEGER(out) + 1);
    return out;
  }

private:
  MersenneR mt_;
  bool own_;
};

// Draws one uniform per row of each block, as stats::runif() does, from
// the generator state states[[b]] (a .Random.seed, set as R's for the
// block) into u[b]; R's thread only. False when an interrupt came (the
// draws are then incomplete).
static bool draw_uniforms(SEXP states, const std::vector<double *> &u,
                          const std::vector<int> &n) {
  std::size_t drawn = 0;
  for (std::size_t b = 0; b < u.size(); b++) {
    BlockDraws draws(VECTOR_ELT(states, b));
    if (!draws.next(u[b], n[b], drawn))
      return false;
  }
  return true;
}

// seed_runif(state, n): n uniforms drawn as BlockDraws draws them from the
// generator state `state`, and the state after them (R's .Random.seed once
// R has taken the draws' state back), as list(u, state): runif(n) and
// .Random.seed after it, for the tests.
extern "C" SEXP seed_runif(SEXP state, SEXP n_) {
  BEGIN_RCPP
  check(TYPEOF(state) == INTSXP && Rf_xlength(state) >= 2,
        "state must be a generator state");
  check(TYPEOF(n_) == INTSXP && Rf_xlength(n_) == 1 && INTEGER(n_)[0] >= 0,
        "n must be a count");
  const int n = INTEGER(n_)[0];
  Rcpp::NumericVector u(n);
  SEXP copy = PROTECT(Rf_duplicate(state));
  BlockDraws draws(copy);
  std::size_t drawn = 0;
  const bool done = draws.next(REAL(u), n, drawn);
  SEXP after = PROTECT(draws.state(copy));
  UNPROTECT(2);
  if (!done)
    throw Rcpp::internal::InterruptedException();
  return Rcpp::List::create(Rcpp::Named("u") = u, Rcpp::Named("state") = after);
  END_RCPP
}

static void check_states(SEXP states, int B) {
  check(TYPEOF(states) == VECSXP && Rf_xlength(states) == B,
        "states must be a list of one generator state per block");
  for (int b = 0; b < B; b++)
    check(TYPEOF(VECTOR_ELT(states, b)) == INTSXP &&
              Rf_xlength(VECTOR_ELT(states, b)) >= 2,
          "states must hold generator states");
}

// seed_update_blocks(blocks, cand, first, d2, lab, wide, threads, states):
// the same over every block of a list (d2 and lab lists of one vector per
// block) on one team of threads, fixed pieces of rows within each block;
// returns each block's sum of d2 as R's sum() takes it. With `states` (a
// list of one generator state per block, else NULL) R's thread draws,
// while the team updates, the uniforms of k-means||'s next round as
// seed_oversample_blocks() would, and the result is list(totals, u), u
// one vector of uniforms per block. With d2 and lab NULL (and first 0) they
// are made here, uninitialised, for the team's first update to fill, and
// returned as elements d2 and lab of a list with totals (and u). `spare`,
// when not NULL, is a u of an earlier call that nothing else holds: its
// vectors are drawn into again, in place of new ones.
extern "C" SEXP seed_update_blocks(SEXP blocks, SEXP cand, SEXP first, SEXP d2,
                                   SEXP lab, SEXP wide, SEXP threads,
                                   SEXP states, SEXP spare) {
  BEGIN_RCPP
  use_isa_option();
  const bool make = Rf_isNull(d2) && Rf_isNull(lab);
  check(TYPEOF(blocks) == VECSXP &&
            (make || (TYPEOF(d2) == VECSXP && TYPEOF(lab) == VECSXP &&
                      Rf_xlength(d2) == Rf_xlength(blocks) &&
                      Rf_xlength(lab) == Rf_xlength(blocks))),
        "blocks, d2 and lab must be lists of the same length");
  Dims dc = matrix_dims(cand, "cand must be a matrix");
  check(TYPEOF(cand) == REALSXP, "cand must be a double matrix");
  check(TYPEOF(first) == INTSXP && Rf_xlength(first) == 1 &&
            INTEGER(first)[0] >= 0 && INTEGER(first)[0] <= dc.rows,
        "first must be a candidate number");
  check(!make || INTEGER(first)[0] == 0,
        "d2 and lab are made by the first update only");
  check(TYPEOF(wide) == LGLSXP && Rf_xlength(wide) == 1,
        "wide must be TRUE or FALSE");
  thread_count(threads);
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
  // made on R's thread, written first by the update (first == 0 reads
  // neither), so that no serial fill of Inf and -1 precedes it
  Rcpp::List made_d2, made_lab;
  if (make) {
    made_d2 = Rcpp::List(B);
    made_lab = Rcpp::List(B);
  }
  for (int b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b);
    Dims dx = matrix_dims(x, "x must be a matrix");
    check(TYPEOF(x) == REALSXP && dx.cols == p, "cand does not fit x");
    if (make) {
      made_d2[b] = Rf_allocVector(REALSXP, dx.rows);
      made_lab[b] = Rf_allocVector(INTSXP, dx.rows);
    }
    SEXP db = make ? VECTOR_ELT(made_d2, b) : VECTOR_ELT(d2, b),
         lb = make ? VECTOR_ELT(made_lab, b) : VECTOR_ELT(lab, b);
    check(TYPEOF(db) == REALSXP && Rf_xlength(db) == dx.rows &&
              TYPEOF(lb) == INTSXP && Rf_xlength(lb) == dx.rows,
          "d2 and lab must hold one value per row");
    parts[b] = {REAL(x), dx.rows, REAL(db), INTEGER(lb)};
    start[b + 1] = start[b] + dx.rows / piece + (dx.rows % piece > 0);
  }
  const int m = dc.rows, f = INTEGER(first)[0], tasks = start[B];
  const bool draw = !Rf_isNull(states);
  Rcpp::List u;
  std::vector<double *> up;
  std::vector<int> un(B);
  if (draw) {
    check_states(states, B);
    const bool reuse = TYPEOF(spare) == VECSXP && Rf_xlength(spare) == B;
    u = Rcpp::List(B);
    for (int b = 0; b < B; b++) {
      SEXP old = reuse ? VECTOR_ELT(spare, b) : R_NilValue;
      SEXP v = TYPEOF(old) == REALSXP && Rf_xlength(old) == parts[b].n
                   ? old
                   : Rf_allocVector(REALSXP, parts[b].n);
      u[b] = v; // protected by the list
      up.push_back(REAL(v));
      un[b] = parts[b].n;
    }
  }
  bool to_draw = draw, drew = true;
  std::vector<int> owner(tasks);
  for (int b = 0; b < B; b++)
    std::fill(owner.begin() + start[b], owner.begin() + start[b + 1], b);
  std::vector<double> tmin(f);
  seed_thresholds(REAL(cand), m, p, f, tmin.data());
  TeamUse use(shared_team(INTEGER(threads)[0]),
              std::max(1, std::min(INTEGER(threads)[0], tasks)));
  Team &team = use.team();
  const std::size_t per = prune_scratch(p);
  std::vector<double> scratch(per * team.size());
  const double *cp = REAL(cand);
  // each block's sum of d2 in row order, added as the pieces are updated
  const bool wd = LOGICAL(wide)[0] == TRUE;
  std::vector<long double> runs(B, 0.0L);
  std::vector<std::size_t> mark_at(B + 1, 0);
  for (int b = 0; b < B; b++)
    mark_at[b + 1] = mark_at[b] + (parts[b].n + mark_rows - 1) / mark_rows;
  std::vector<long double> marks(mark_at[B]);
  // an interrupt seen by the draws stops the team too
  Poll poll = interrupt_poll();
  poll.stop = [](void *d) {
    return !*static_cast<bool *>(d) || interrupt_pending();
  };
  poll.data = &drew;
  const bool done = update_then_add(
      team, tasks,
      [&](int thread) {
        // thread 0 is R's: it draws, while the others update
        if (thread == 0 && to_draw) {
          to_draw = false;
          drew = draw_uniforms(states, up, un);
        }
      },
      [&](int t, int thread) {
        const Part &d = parts[owner[t]];
        const index_t b0 = static_cast<index_t>(t - start[owner[t]]) * piece;
        const index_t b1 = d.n - b0 > piece ? b0 + piece : d.n;
        seed_update(d.x, d.n, p, cp, m, f, tmin.data(), d.d2, d.lab, b0, b1,
                    scratch.data() + per * thread);
      },
      [&](int t) {
        const int b = owner[t];
        const int i0 = (t - start[b]) * piece,
                  i1 = parts[b].n - i0 > piece ? i0 + piece : parts[b].n;
        weight_run_add(&runs[b], parts[b].d2, i0, i1, wd,
                       marks.data() + mark_at[b]);
      },
      poll);
  if (!done || !drew)
    throw Rcpp::internal::InterruptedException();
  if (to_draw && !draw_uniforms(states, up, un))
    throw Rcpp::internal::InterruptedException();
  Rcpp::NumericVector totals(B);
  for (int b = 0; b < B; b++)
    totals[b] = weight_run_total(runs[b]);
  if (make && draw)
    return Rcpp::List::create(
        Rcpp::Named("totals") = totals, Rcpp::Named("d2") = made_d2,
        Rcpp::Named("lab") = made_lab, Rcpp::Named("u") = u);
  if (make)
    return Rcpp::List::create(Rcpp::Named("totals") = totals,
                              Rcpp::Named("d2") = made_d2,
                              Rcpp::Named("lab") = made_lab);
  if (draw)
    return Rcpp::List::create(Rcpp::Named("totals") = totals,
                              Rcpp::Named("u") = u);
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

// seed_kmeanspp_blocks(blocks, first, k, wide, threads): the k-means++
// start of init.R's seed_kmeanspp() over every block of a list, from the
// first center `first` (1 x p, drawn by the caller): each next center is
// the row that draw_weighted_row() picks, with R's uniform draws taken here
// one per center, on this thread, as stats::runif(1) takes them (so the
// stream and the centers are the same). Every row's distance to the
// nearest center so far is brought up to date on the team of threads (as
// seed_update_blocks), each block's total (R's sum()), added in row order on
// one thread while the others update the rows after, keeps its running
// sums at marks, and the row is found from them (weight_pick_marked()).
// Returns list(centers = k x p, drawn): drawn < k when the rows' total
// distance to the first `drawn` centers is not positive (no draw was taken
// for the next one; the caller says why).
extern "C" SEXP seed_kmeanspp_blocks(SEXP blocks, SEXP first, SEXP k_,
                                     SEXP wide_, SEXP threads) {
  BEGIN_RCPP
  use_isa_option();
  check(TYPEOF(blocks) == VECSXP && Rf_xlength(blocks) >= 1,
        "blocks must be a list of double matrices");
  Dims df = matrix_dims(first, "first must be a matrix");
  check(TYPEOF(first) == REALSXP && df.rows == 1,
        "first must be a double matrix of one row");
  check(TYPEOF(k_) == INTSXP && Rf_xlength(k_) == 1 && INTEGER(k_)[0] >= 1,
        "k must be a whole number of at least 1");
  check(TYPEOF(wide_) == LGLSXP && Rf_xlength(wide_) == 1,
        "wide must be TRUE or FALSE");
  thread_count(threads);
  const int B = static_cast<int>(Rf_xlength(blocks)), p = df.cols,
            k = INTEGER(k_)[0], nt = INTEGER(threads)[0];
  const bool wide = LOGICAL(wide_)[0] == TRUE;
  struct Part {
    const double *x;
    int n;
  };
  std::vector<Part> parts(B);
  const int piece = 1 << 14;
  std::vector<int> start(B + 1, 0);
  std::vector<std::size_t> at(B + 1, 0), mark_at(B + 1, 0);
  for (int b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b);
    Dims dx = matrix_dims(x, "x must be a matrix");
    check(TYPEOF(x) == REALSXP && dx.cols == p, "first does not fit x");
    parts[b] = {REAL(x), dx.rows};
    start[b + 1] = start[b] + dx.rows / piece + (dx.rows % piece > 0);
    at[b + 1] = at[b] + dx.rows;
    mark_at[b + 1] = mark_at[b] + (dx.rows + mark_rows - 1) / mark_rows;
  }
  const int tasks = start[B];
  std::vector<int> owner(tasks);
  for (int b = 0; b < B; b++)
    std::fill(owner.begin() + start[b], owner.begin() + start[b + 1], b);

  Rcpp::NumericMatrix centers(k, p);
  for (int c = 0; c < p; c++)
    centers[static_cast<std::size_t>(c) * k] = REAL(first)[c];
  // every row's squared distance to the nearest center and its number,
  // uninitialised: the first update (j = 1) writes them without reading
  std::unique_ptr<double[]> d2_own(new double[at[B] > 0 ? at[B] : 1]);
  std::unique_ptr<int[]> lab_own(new int[at[B] > 0 ? at[B] : 1]);
  double *const d2 = d2_own.get();
  int *const lab = lab_own.get();
  std::vector<long double> marks(mark_at[B]);
  std::vector<double> totals(B), cum(B), cand, tmin;
  std::vector<long double> runs(B);
  TeamUse use(shared_team(nt), std::max(1, std::min(nt, tasks)));
  Team &team = use.team();
  const std::size_t per = prune_scratch(p);
  std::vector<double> scratch(per * team.size());
  Poll poll = interrupt_poll();

  int drawn = 1;
  bool stopped = false;
  GetRNGstate();
  for (int j = 1; j < k; j++) {
    // the centers so far, j x p, the last one new
    cand.resize(static_cast<std::size_t>(j) * p);
    for (int c = 0; c < p; c++)
      for (int a = 0; a < j; a++)
        cand[a + static_cast<std::size_t>(c) * j] =
            centers[a + static_cast<std::size_t>(c) * k];
    tmin.resize(j - 1);
    seed_thresholds(cand.data(), j, p, j - 1, tmin.data());
    auto update = [&](int t, int thread) {
      const int b = owner[t];
      const Part &d = parts[b];
      const index_t b0 = static_cast<index_t>(t - start[b]) * piece;
      const index_t b1 = d.n - b0 > piece ? b0 + piece : d.n;
      seed_update(d.x, d.n, p, cand.data(), j, j - 1, tmin.data(), d2 + at[b],
                  lab + at[b], b0, b1, scratch.data() + per * thread);
    };
    // each block's running sum over its pieces in order
    auto add_piece = [&](int t) {
      const int b = owner[t];
      const int i0 = (t - start[b]) * piece,
                i1 = parts[b].n - i0 > piece ? i0 + piece : parts[b].n;
      if (i0 == 0)
        runs[b] = 0.0;
      weight_run_add(&runs[b], d2 + at[b], i0, i1, wide,
                     marks.data() + mark_at[b]);
    };
    const bool done = update_then_add(
        team, tasks, [](int) {}, update, add_piece, poll);
    if (!done) {
      stopped = true;
      break;
    }
    for (int b = 0; b < B; b++)
      totals[b] = parts[b].n == 0 ? 0.0 : weight_run_total(runs[b]);
    // draw_weighted_row(): the block, then the row within it
    const double total = weight_total(totals.data(), B, wide);
    if (!(total > 0))
      break;
    double u;
    do
      u = unif_rand();
    while (u <= 0 || u >= 1);
    const double r = u * total;
    {
      long double ls = 0.0;
      double ds = 0.0;
      for (int b = 0; b < B; b++) {
        if (wide)
          cum[b] = static_cast<double>(ls += totals[b]);
        else
          cum[b] = ds += totals[b];
      }
    }
    int b = -1;
    for (int q = 0; q < B && b < 0; q++)
      if (cum[q] > r)
        b = q;
    if (b < 0)
      for (int q = B - 1; q >= 0 && b < 0; q--)
        if (totals[q] > 0)
          b = q;
    const double rb = b == 0 ? r : r - cum[b - 1];
    const int i = weight_pick_marked(d2 + at[b], parts[b].n, rb, wide,
                                     marks.data() + mark_at[b]);
    if (i < 0)
      break; // no positive weight (not with a positive total)
    const Part &d = parts[b];
    for (int c = 0; c < p; c++)
      centers[j + static_cast<std::size_t>(c) * k] =
          d.x[i + static_cast<index_t>(c) * d.n];
    drawn = j + 1;
  }
  PutRNGstate();
  if (stopped)
    throw Rcpp::internal::InterruptedException();
  return Rcpp::List::create(Rcpp::Named("centers") = centers,
                            Rcpp::Named("drawn") = drawn);
  END_RCPP
}

// seed_oversample_blocks(blocks, w, states, scale): one round of k-means||'s
// sampling over every block of a list: block b's rows i with u_i < scale *
// w[[b]][i], u drawn one per row in row order by unif_rand() from the
// generator state states[[b]] (a .Random.seed, set as R's `.Random.seed`
// for the block), as stats::runif() draws them, or, when `states` is a
// list of numeric vectors, those uniforms as seed_update_blocks() drew
// them. Returns a list of each block's chosen rows as a matrix. R's thread
// only: the caller (init.R's with_seed()) puts the user's generator back
// afterwards.
extern "C" SEXP seed_oversample_blocks(SEXP blocks, SEXP w, SEXP states,
                                       SEXP scale_) {
  BEGIN_RCPP
  check(TYPEOF(blocks) == VECSXP && TYPEOF(w) == VECSXP &&
            TYPEOF(states) == VECSXP && Rf_xlength(w) == Rf_xlength(blocks) &&
            Rf_xlength(states) == Rf_xlength(blocks),
        "blocks, w and states must be lists of the same length");
  check(TYPEOF(scale_) == REALSXP && Rf_xlength(scale_) == 1,
        "scale must be a number");
  const int B = static_cast<int>(Rf_xlength(blocks));
  for (int b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b), wb = VECTOR_ELT(w, b),
         sb = VECTOR_ELT(states, b);
    Dims dx = matrix_dims(x, "x must be a matrix");
    check(TYPEOF(x) == REALSXP, "x must be a double matrix");
    check(TYPEOF(wb) == REALSXP && Rf_xlength(wb) == dx.rows,
          "w must hold one value per row");
    check((TYPEOF(sb) == INTSXP && Rf_xlength(sb) >= 2) ||
              (TYPEOF(sb) == REALSXP && Rf_xlength(sb) == dx.rows),
          "states must hold generator states or uniforms");
  }
  const double scale = REAL(scale_)[0];
  Rcpp::List out(B);
  std::vector<int> rows;
  std::size_t drawn = 0;
  for (int b = 0; b < B; b++) {
    SEXP x = VECTOR_ELT(blocks, b);
    const int n = Rf_nrows(x), p = Rf_ncols(x);
    const double *wp = REAL(VECTOR_ELT(w, b));
    SEXP sb = VECTOR_ELT(states, b);
    rows.clear();
    if (TYPEOF(sb) == REALSXP) {
      const double *ub = REAL(sb);
      for (int i = 0; i < n; i++)
        if (ub[i] < scale * wp[i])
          rows.push_back(i);
    } else {
      BlockDraws draws(sb);
      double chunk[4096];
      for (int i0 = 0; i0 < n; i0 += 4096) {
        const int c = n - i0 < 4096 ? n - i0 : 4096;
        if (!draws.next(chunk, c, drawn))
          raise_interrupt();
        for (int j = 0; j < c; j++)
          if (chunk[j] < scale * wp[i0 + j])
            rows.push_back(i0 + j);
      }
    }
    const int q = static_cast<int>(rows.size());
    Rcpp::NumericMatrix m(q, p);
    const double *xp = REAL(x);
    for (int c = 0; c < p; c++)
      for (int r = 0; r < q; r++)
        m[r + static_cast<std::size_t>(c) * q] =
            xp[rows[r] + static_cast<index_t>(c) * n];
    out[b] = m;
  }
  return out;
  END_RCPP
}

// seed_counts(lab, m): for each block's vector of 0-based candidate
// numbers (lab), the number of rows nearest to each of the m candidates,
// as tabulate(lab + 1, m).
extern "C" SEXP seed_counts(SEXP lab, SEXP m_) {
  BEGIN_RCPP
  check(TYPEOF(lab) == VECSXP, "lab must be a list");
  check(TYPEOF(m_) == INTSXP && Rf_xlength(m_) == 1 && INTEGER(m_)[0] >= 0,
        "m must be a count");
  const int B = static_cast<int>(Rf_xlength(lab)), m = INTEGER(m_)[0];
  Rcpp::List out(B);
  for (int b = 0; b < B; b++) {
    SEXP lb = VECTOR_ELT(lab, b);
    check(TYPEOF(lb) == INTSXP, "lab must hold integer vectors");
    Rcpp::IntegerVector counts(m);
    const int *lp = INTEGER(lb);
    const R_xlen_t n = Rf_xlength(lb);
    for (R_xlen_t i = 0; i < n; i++)
      if (lp[i] >= 0 && lp[i] < m)
        counts[lp[i]]++;
    out[b] = counts;
  }
  return out;
  END_RCPP
}
