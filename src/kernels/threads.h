// Passes over blocks split among threads, for the driver (the .Call
// routines of lloyd.cpp, norms.cpp and wss.cpp never start threads). Plain
// C++ on the kernels of kernels.h, with no R header.
//
// The results are those of the single-threaded kernels, bit for bit, for
// every number of threads, because no sum is ever split among threads:
//   - a row's label, norm and distance are computed by one thread, on its
//     own, from a fixed range of rows;
//   - each element of the center sums takes its rows in row order on one
//     thread: the update gives each thread whole columns (or, with fewer
//     columns than threads, a column's elements for a range of labels);
//   - only counts (integers, exact in any order) are added up per thread.
#ifndef BLOCKMEANS_THREADS_H
#define BLOCKMEANS_THREADS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kernels.h"

namespace blockmeans {

// A team of threads: the calling thread and threads - 1 helpers, started
// by the constructor and joined by the destructor (helpers wait between
// runs: they spin for a short while, then sleep; with more threads than
// processors, they sleep at once). Fewer helpers run when the
// system refuses to start more. One thread runs it at a time. A child of fork()
// has none of the helpers: there a team is not usable(), and must not be
// destroyed either.
class Team {
public:
  explicit Team(int threads);
  ~Team();
  Team(const Team &) = delete;
  Team &operator=(const Team &) = delete;

  // Threads in the team, the calling one included.
  int size() const { return static_cast<int>(helpers_.size()) + 1; }

  // False in a child of the process that started the helpers.
  bool usable() const;

  // True once the current run was asked to stop: a task that waits for
  // another's result must then give up.
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }

  // Runs task(t, thread) for t = 0 .. tasks - 1, each task once, on the
  // team's threads (numbered 0 .. size() - 1, 0 being the caller); with one
  // thread, in order of t. Returns once every task that started has ended:
  // true, or false when poll asked to stop (then some tasks did not run).
  // Tasks must not throw.
  template <class F> bool run(int tasks, const F &task, const Poll &poll) {
    return run_tasks(
        tasks,
        [](const void *f, int t, int thread) {
          (*static_cast<const F *>(f))(t, thread);
        },
        &task, poll);
  }

private:
  typedef void (*task_fn)(const void *, int, int);
  bool run_tasks(int tasks, task_fn fn, const void *data, const Poll &poll);
  void work(int thread);
  void take_tasks(task_fn fn, const void *data, int tasks, int thread);

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // the current run, published by the store of a new generation into
  // state_ (helpers spin on it a little, then sleep on wake_ under the
  // mutex, counted in sleepers_). state_ holds the generation (bits 32 and
  // up), whether the run is closed (bit 31: its tasks are all taken, and a
  // helper that has not joined it yet no longer does) and how many helpers
  // joined it; finished_ counts those that left it.
  task_fn fn_ = nullptr;
  const void *data_ = nullptr;
  int tasks_ = 0;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> quit_{false};
  int sleepers_ = 0;
  // whether to spin at all: not with more threads than the processors this
  // process may use, where a spinning thread would hold one back that has
  // work
  const bool spin_;
  std::atomic<int> next_{0};
  std::atomic<bool> stop_{false};
  // when poll was last asked (or the team started)
  std::chrono::steady_clock::time_point asked_;
  long owner_; // the process that started the helpers
};

// The team of one call: `pool` when it is given, has more than one thread
// and is usable() here, and `threads` > 1; else a team of its own of
// `threads` threads, for the call only. The results of the passes do not
// depend on which: only on the rows' fixed ranges.
class TeamUse {
public:
  TeamUse(Team *pool, int threads);
  ~TeamUse();
  TeamUse(const TeamUse &) = delete;
  TeamUse &operator=(const TeamUse &) = delete;
  Team &team() { return *team_; }

private:
  Team *own_;
  Team *team_;
};

// The team kept between the calls of a fit, so that its passes do not each
// start threads: of `threads` threads (a new one when the one kept has
// another size or is not usable() here), or NULL for threads <= 1.
// release_shared_team() joins its threads (at the end of a fit: no helper
// is then alive when the process forks). The calling thread alone (R's)
// uses and releases it.
// The processors this process may run on (its affinity mask where the
// system has one, else the hardware's count).
int usable_cores();

Team *shared_team(int threads);
void release_shared_team();

// Labels the rows b0 .. b1 - 1 of a block, in place of the pass's own
// assignment: reads the previous labels from cl[b0 .. b1 - 1] and writes
// the new ones there. Called from any thread of the team, for disjoint
// ranges, with the thread's number; must not allocate or throw.
struct Labeller {
  void (*label)(void *data, int *cl, int b0, int b1, int thread);
  void *data;
};

struct PassOutcome {
  std::int64_t changed;  // rows whose label differs from the one on entry
  std::int64_t unplaced; // rows labelled na_label
  bool stopped;          // poll asked to stop: the outputs are incomplete
};

// One Lloyd pass over x (n x p) against centers (k x p, k >= 1 when n > 0)
// on up to `threads` threads: the labels of lloyd_pass() into cl (which
// holds the previous labels on entry), the means of each label's rows into
// means (k x p, NaN for a label without rows) and the counts into nc.
// labeller, when given, labels the rows in place of the pass's assignment.
// Nothing here may share storage with anything else.
PassOutcome threaded_pass(const double *x, int n, int p, const double *norms,
                          const double *centers, int k, int *cl, double *means,
                          int *nc, int na_label, int threads, const Poll &poll,
                          const Labeller *labeller = nullptr,
                          Team *pool = nullptr);

// row_norms() of x into norms (any values on entry). False when stopped.
// (pool: the team to run on, see TeamUse; here and below.)
bool threaded_norms(const double *x, int n, int p, double *norms, int threads,
                    const Poll &poll, Team *pool = nullptr);

// One block of the data for blocks_pass: its n rows (columns n apart),
// their norms, the labels (the previous ones on entry, the new ones on
// return) and, for a pass with bounds, the 2n bounds (updated in place).
struct BlockData {
  const double *x;
  int n;
  const double *norms;
  int *cl;
  double *bounds;
};

// What blocks_pass gives per block b (each array has one element per block,
// or k per block at b * k, or k * p per block at b * k * p).
struct BlocksResult {
  double *means;         // the block's means (k x p), NaN for no rows
  int *sizes;            // the block's counts
  std::int64_t *changed; // rows whose label changed
  double *tightened;     // rows that needed the distance to their own center
  double *scanned;       // rows that needed all k distances
};

// One Lloyd pass over every block, against centers (k x p, k >= 1), on one
// team of up to `threads` threads: each block's labels, means and counts
// are those of threaded_pass() on the block alone, bit for bit, for every
// number of threads (the rows are split among threads in fixed ranges
// within each block; every sum of the update runs over one block's rows in
// row order on one thread). With bounded, the rows are labelled with their
// distance bounds (prune_assign), valid for the centers `previous` (NULL
// for none). False when poll asked to stop (the outputs are incomplete).
// same (k flags, or NULL): given only when `centers` are the means of the
// labels on entry combined as combine_block_means() combines them (the
// previous pass of a fit, over the same blocks); then the means of a
// cluster that no row entered or left may be left uncomputed (as they are
// on entry in out.means), with same[l] = 1: its combined mean is its
// center, bit for bit. Its sizes are always right.
bool blocks_pass(const BlockData *blocks, int nblocks, int p,
                 const double *centers, int k, const double *previous,
                 bool bounded, int na_label, int threads, const Poll &poll,
                 const BlocksResult &out, Team *pool = nullptr,
                 unsigned char *same = nullptr);

// within_ss_by_term() of every block into wss (k zeros per block on entry,
// block b's at b * k), on one team of up to `threads` threads: every
// cluster's sum is added on one thread over its block's rows in order,
// exactly as on one thread (kernels/within.cpp). False when stopped.
bool blocks_wss(const BlockData *blocks, int nblocks, int p,
                const double *centers, int k, double *wss, int threads,
                const Poll &poll, Team *pool = nullptr);

// The means of all blocks from theirs, as the driver combines them: a
// cluster without rows keeps its center in previous, one whose rows are all
// in one block takes that block's mean, and others the means weighted by
// the counts, added in block order from 0 and divided by the total count.
// means and sizes as in BlocksResult; into centers (k x p).
void combine_block_means(const double *means, const int *sizes, int nblocks,
                         int k, int p, const double *previous, double *centers,
                         int *total);

} // namespace blockmeans

#endif
