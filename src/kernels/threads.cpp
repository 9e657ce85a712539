// The team of threads and the threaded passes of threads.h.
#include "exact_fp.h"

#include "threads.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#include "kernels.h"

namespace blockmeans {

// ---------------------------------------------------------------------------
// The team

// The processors this process may run on.
int usable_cores() {
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {
long this_process() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}
} // namespace

Team::Team(int threads)
    : spin_(threads <= usable_cores()),
      asked_(std::chrono::steady_clock::now()), owner_(this_process()) {
  for (int t = 1; t < threads; t++) {
    try {
      helpers_.emplace_back(&Team::work, this, t);
    } catch (const std::system_error &) {
      break; // run with the threads that started
    }
  }
}

bool Team::usable() const { return owner_ == this_process(); }

Team::~Team() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  for (std::thread &h : helpers_)
    h.join();
}

namespace {

// How long a thread spins for the next run, or for the helpers' end of
// one, before it sleeps: waking a sleeping thread costs tens of
// microseconds (more in a virtual machine, where the wake-up of an idle
// processor goes through the host), and a fit makes a few runs per pass,
// with little in between.
const std::chrono::microseconds spin_time(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Spins until ready() or spin_time has passed (at once unless spin);
// returns ready().
template <class F> bool spin_until(bool spin, const F &ready) {
  if (!spin)
    return ready();
  typedef std::chrono::steady_clock clock;
  const clock::time_point start = clock::now();
  for (unsigned spins = 1;; spins++) {
    if (ready())
      return true;
    cpu_relax();
    if (spins % 64 == 0 && clock::now() - start >= spin_time)
      return ready();
  }
}

} // namespace

void Team::take_tasks(task_fn fn, const void *data, int tasks, int thread) {
  while (!stop_.load(std::memory_order_relaxed)) {
    int t = next_.fetch_add(1, std::memory_order_relaxed);
    if (t >= tasks)
      break;
    fn(data, t, thread);
  }
}

namespace {
const std::uint64_t closed_bit = std::uint64_t(1) << 31;
const std::uint64_t joined_mask = closed_bit - 1;
inline std::uint64_t generation_of(std::uint64_t state) { return state >> 32; }
} // namespace

// A helper: waits for each run, joins it unless it is closed, takes its
// tasks, reports that it is done. A helper that the system holds back
// until a run's tasks are all taken does not join it: the caller waits
// only for those that did.
void Team::work(int thread) {
  std::uint64_t seen = 0;
  auto called = [&] {
    return quit_.load(std::memory_order_acquire) ||
           generation_of(state_.load(std::memory_order_acquire)) != seen;
  };
  for (;;) {
    if (!spin_until(spin_, called)) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++sleepers_;
      wake_.wait(lock, called);
      --sleepers_;
    }
    if (quit_.load(std::memory_order_acquire))
      return;
    std::uint64_t s = state_.load(std::memory_order_acquire);
    seen = generation_of(s);
    bool joined = false;
    while (!(s & closed_bit) && generation_of(s) == seen) {
      if (state_.compare_exchange_weak(s, s + 1)) {
        joined = true;
        break;
      }
    }
    if (!joined)
      continue;
    take_tasks(fn_, data_, tasks_, thread);
    const int f = finished_.fetch_add(1) + 1;
    s = state_.load();
    if ((s & closed_bit) &&
        static_cast<std::uint64_t>(f) == (s & joined_mask)) {
      // the last one of a closed run: the caller may be asleep
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

bool Team::run_tasks(int tasks, task_fn fn, const void *data,
                     const Poll &poll) {
  // the previous run has ended (every helper that joined it left it, and
  // it was closed to others): no helper reads these now
  fn_ = fn;
  data_ = data;
  tasks_ = tasks;
  next_.store(0, std::memory_order_relaxed);
  stop_.store(false, std::memory_order_relaxed);
  finished_.store(0);
  state_.store((generation_of(state_.load()) + 1) << 32);
  bool asleep;
  {
    // a helper that saw the old generation under the mutex is counted
    std::lock_guard<std::mutex> lock(mutex_);
    asleep = sleepers_ > 0;
  }
  if (asleep)
    wake_.notify_all();

  // the calling thread takes tasks too, asking poll between them
  typedef std::chrono::steady_clock clock;
  const std::chrono::milliseconds every(poll.every_ms);
  bool stopped = false;
  for (;;) {
    if (clock::now() - asked_ >= every) {
      asked_ = clock::now();
      if (poll.stop(poll.data)) {
        stopped = true;
        stop_.store(true, std::memory_order_relaxed);
        break;
      }
    }
    int t = next_.fetch_add(1, std::memory_order_relaxed);
    if (t >= tasks)
      break;
    fn(data, t, 0);
  }
  // then closes the run and waits for the helpers that joined it to end
  // their last tasks: spins a little, then sleeps, still asking poll
  const int joined =
      static_cast<int>(state_.fetch_or(closed_bit) & joined_mask);
  auto ended = [&] { return finished_.load() == joined; };
  if (spin_until(spin_, ended))
    return !stopped;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ended()) {
    if (done_.wait_for(lock, std::max(every, std::chrono::milliseconds(1)),
                       ended))
      break;
    if (!stopped) {
      lock.unlock();
      asked_ = clock::now();
      stopped = poll.stop(poll.data);
      if (stopped)
        stop_.store(true, std::memory_order_relaxed);
      lock.lock();
    }
  }
  return !stopped;
}

TeamUse::TeamUse(Team *pool, int threads) : own_(nullptr), team_(pool) {
  if (threads <= 1 || !pool || pool->size() <= 1 || !pool->usable())
    team_ = own_ = new Team(std::max(1, threads));
}

TeamUse::~TeamUse() { delete own_; }

namespace {
Team *kept_team = nullptr;
} // namespace

Team *shared_team(int threads) {
  if (threads <= 1)
    return nullptr;
  if (kept_team && (kept_team->size() != threads || !kept_team->usable()))
    release_shared_team();
  if (!kept_team)
    kept_team = new Team(threads);
  return kept_team;
}

void release_shared_team() {
  // in a child of fork() the team is the parent's: its helpers do not run
  // here and its condition variables still count them as waiting (their
  // destruction would wait for them for ever), so it is dropped, not freed
  if (kept_team && kept_team->usable())
    delete kept_team;
  kept_team = nullptr;
}

// ---------------------------------------------------------------------------
// The passes

namespace {

// Rows per task: about 2^24 distance terms (a few milliseconds on one
// core), a multiple of 256 between 256 and 65536, and with several threads
// small enough for 16 tasks per thread (on a loaded machine some threads
// run slower: small tasks even them out).
int task_rows(int n, int p, int k, int threads) {
  std::int64_t work =
      static_cast<std::int64_t>(std::max(p, 1)) * std::max(k, 1);
  std::int64_t rows = (std::int64_t(1) << 24) / work;
  if (threads > 1) {
    std::int64_t share = (static_cast<std::int64_t>(n) + 16 * threads - 1) /
                         (16 * static_cast<std::int64_t>(threads));
    rows = std::min(rows, share);
  }
  rows = std::min<std::int64_t>(std::max<std::int64_t>(rows, 256), 65536);
  return static_cast<int>((rows + 255) / 256 * 256);
}

// Rows of each labelling range that always take the distance bounds, to
// tell whether they pay for the rest of the range (blocks_pass).
const int sample_rows = 512;

int task_count(int n, int rows) {
  return static_cast<int>((static_cast<std::int64_t>(n) + rows - 1) / rows);
}

// The end of the range of `rows` rows from b0, within n rows.
int range_end(int b0, int rows, int n) {
  return static_cast<int>(
      std::min<std::int64_t>(n, static_cast<std::int64_t>(b0) + rows));
}

// The labels of 1..k as 0..k-1, and every other label (NA included) as k or
// more, with no overflow.
inline unsigned label_index(int label) {
  return static_cast<unsigned>(label) - 1u;
}

// Per-thread counters, written once per task and padded so that two
// threads' counters never share a cache line. Padding, not alignas: a
// std::vector of an over-aligned type is not aligned before C++17, which
// the package does not require.
struct Counters {
  std::int64_t changed = 0, unplaced = 0;
  char pad[128 - 2 * sizeof(std::int64_t)];
};

// One task of the update: the columns c0 .. c1 - 1 of block b, for the
// labels l0 .. l1 - 1 (0-based), over all the block's rows in order.
struct UpdateTask {
  int b, c0, c1, l0, l1;
  double cost; // rows read times (columns + 1, for the labels)
};

// The update's tasks over blocks of n[b] rows and p columns for T threads.
// With fewer blocks than threads, each block gets a share of the threads
// in proportion to its rows (one at least) and as many tasks: thread j of
// a share of s has the columns [j p / s, (j + 1) p / s), so that T threads
// finish in one round whatever p (a task of 3 columns where 4 are more
// than their share, not a second round); with fewer columns than its share,
// a task per column and range of labels. With as many blocks as threads or
// more, a task per 4 columns of each block. The longest come first. Which
// thread adds which sum changes no bit of it: each stays one chain over its
// block's rows in order.
std::vector<UpdateTask> update_tasks(const int *n, int B, int p, int k, int T) {
  std::vector<UpdateTask> out;
  std::int64_t N = 0;
  for (int b = 0; b < B; b++)
    N += n[b];
  for (int b = 0; b < B; b++) {
    int share = 1;
    if (B < T && N > 0)
      share = std::max<int>(
          1, static_cast<int>(static_cast<std::int64_t>(T) * n[b] / N));
    auto add = [&](int c0, int c1, int l0, int l1) {
      const double cost = static_cast<double>(n[b]) * (c1 - c0 + 1);
      out.push_back(UpdateTask{b, c0, c1, l0, l1, cost});
    };
    if (B >= T) {
      for (int c = 0; c < p; c += 4)
        add(c, std::min(p, c + 4), 0, k);
    } else if (p >= share) {
      for (int j = 0; j < share; j++)
        add(static_cast<int>(static_cast<std::int64_t>(j) * p / share),
            static_cast<int>(static_cast<std::int64_t>(j + 1) * p / share), 0,
            k);
    } else {
      const int groups = std::max(1, std::min(k, share / std::max(p, 1)));
      for (int c = 0; c < std::max(p, 1); c++)
        for (int g = 0; g < groups; g++)
          add(c, std::min(p, c + 1),
              static_cast<int>(static_cast<std::int64_t>(g) * k / groups),
              static_cast<int>(static_cast<std::int64_t>(g + 1) * k / groups));
    }
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const UpdateTask &a, const UpdateTask &b) { return a.cost > b.cost; });
  return out;
}

// The rows an update task adds, in row order: all rows 0 .. n - 1 of the
// block, or those of a list (its rows of some clusters).
struct AllRows {
  typedef int index;
  int n;
  int row(int i) const { return i; }
};
struct ListedRows {
  typedef std::int64_t index;
  const int *idx;
  std::int64_t n;
  int row(std::int64_t j) const { return idx[j]; }
};

// Adds W columns side by side over the rows of `rows` whose label index is
// in [l0, l0 + width): s[q][g] += xc[q][i] in row order (W chains in one
// read of the labels), or with Weighted s[q][g] += w[i] * xc[q][i], each
// product rounded on its own; with Count also the rows into cnt and, with
// Weighted, their weights into wsum (one more chain in row order). Written
// out for each W: with a loop over a W known only at run time the compiler
// reloads the pointers on every row.
template <int W, bool Count, bool Weighted, class Rows>
void add_rows(const Rows &rows, const int *cl, const double *w,
              const double *const *xc, double *const *s, int *cnt, double *wsum,
              unsigned l0, unsigned width) {
  double *s0 = s[0], *s1 = s[W > 1 ? 1 : 0], *s2 = s[W > 2 ? 2 : 0],
         *s3 = s[W > 3 ? 3 : 0];
  const double *x0 = xc[0], *x1 = xc[W > 1 ? 1 : 0], *x2 = xc[W > 2 ? 2 : 0],
               *x3 = xc[W > 3 ? 3 : 0];
  for (typename Rows::index j = 0; j < rows.n; j++) {
    const int i = rows.row(j);
    const unsigned g = label_index(cl[i]);
    if (g - l0 < width) {
      const double wi = Weighted ? w[i] : 1.0;
      if (Count) {
        cnt[g] += 1;
        if (Weighted)
          wsum[g] += wi;
      }
      s0[g] += Weighted ? wi * x0[i] : x0[i];
      if (W > 1)
        s1[g] += Weighted ? wi * x1[i] : x1[i];
      if (W > 2)
        s2[g] += Weighted ? wi * x2[i] : x2[i];
      if (W > 3)
        s3[g] += Weighted ? wi * x3[i] : x3[i];
    }
  }
}

template <bool Count, bool Weighted, class Rows>
void add_rows(int width_c, const Rows &rows, const int *cl, const double *w,
              const double *const *xc, double *const *s, int *cnt, double *wsum,
              unsigned l0, unsigned width) {
  switch (width_c) {
  case 1:
    add_rows<1, Count, Weighted>(rows, cl, w, xc, s, cnt, wsum, l0, width);
    break;
  case 2:
    add_rows<2, Count, Weighted>(rows, cl, w, xc, s, cnt, wsum, l0, width);
    break;
  case 3:
    add_rows<3, Count, Weighted>(rows, cl, w, xc, s, cnt, wsum, l0, width);
    break;
  default:
    add_rows<4, Count, Weighted>(rows, cl, w, xc, s, cnt, wsum, l0, width);
  }
}

// What an update task reads besides its rows, and where it writes.
struct UpdateData {
  const double *x; // the block (n rows, column c at c * n)
  int n;
  const int *cl;             // its labels
  const double *w;           // its weights, or NULL
  const int *nc;             // the counts, or NULL (see update_task)
  const unsigned char *only; // the labels whose means are written, or NULL
  double *means;             // the block's means (k x p, column c at c * k)
};

// The sums of one update task into d.means, each of its columns 4 at a time
// from the zeros of the thread's acc (4 arrays of kpad). d.nc holds the
// counts, or is NULL: then the task counts the rows of its labels into cnt
// (kpad), and with weights adds them up into wsum (kpad), with its first
// columns, and divides by them. The mean of a label of weight 0 is NaN.
template <bool Weighted, class Rows>
void update_task(const UpdateTask &u, const Rows &rows, const UpdateData &d,
                 int k, double *acc, std::size_t kpad, int *cnt, double *wsum) {
  const unsigned l0 = static_cast<unsigned>(u.l0),
                 width = static_cast<unsigned>(u.l1 - u.l0);
  if (!d.nc)
    for (int l = u.l0; l < u.l1; l++) {
      cnt[l] = 0;
      if (Weighted)
        wsum[l] = 0.0;
    }
  const int *count = d.nc ? d.nc : cnt;
  for (int c = u.c0; c < u.c1; c += 4) {
    const int w = std::min(4, u.c1 - c);
    double *s[4];
    const double *xc[4];
    for (int q = 0; q < w; q++) {
      s[q] = acc + q * kpad;
      xc[q] = d.x + static_cast<std::int64_t>(c + q) * d.n;
      for (int l = u.l0; l < u.l1; l++)
        s[q][l] = 0.0;
    }
    if (!d.nc && c == u.c0)
      add_rows<true, Weighted>(w, rows, d.cl, d.w, xc, s, cnt, wsum, l0, width);
    else
      add_rows<false, Weighted>(w, rows, d.cl, d.w, xc, s, cnt, wsum, l0,
                                width);
    for (int q = 0; q < w; q++) {
      double *mc = d.means + static_cast<std::int64_t>(c + q) * k;
      for (int l = u.l0; l < u.l1; l++) {
        if (d.only && !d.only[l])
          continue;
        if (Weighted)
          mc[l] = wsum[l] > 0 ? s[q][l] / wsum[l]
                              : std::numeric_limits<double>::quiet_NaN();
        else
          mc[l] = s[q][l] / static_cast<double>(count[l]);
      }
    }
  }
}

// The update of a pass that continues the previous one of the same fit
// (its centers are the combined means of the labels on entry). A cluster
// that no row entered or left holds the rows it held then, in the same
// order in every block, so its sums and counts, and so its combined mean,
// are those of the previous pass bit for bit: the centers of this pass.
// Only the other clusters' sums are taken, over a list of their rows in
// row order; same[l] says which were not (their means in out are left as
// they are). The sizes come from the labelling's counts per task
// (task_sizes), the clusters a row entered or left from its flags per
// thread (moved). False, with nothing written, when those clusters hold
// more than half of the rows: the full update is then cheaper.
bool update_touched(const BlockData *blocks, int B, int p, int k, int T,
                    int rows, const int *first, const int *owner,
                    const unsigned char *moved, std::size_t kpad,
                    const int *task_sizes, const BlocksResult &out,
                    unsigned char *same, Team &team, const Poll &poll,
                    bool *stopped) {
  const int tasks = first[B];
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  const unsigned uk = static_cast<unsigned>(k);
  std::vector<unsigned char> hit(k, 0);
  for (int t = 0; t < T; t++)
    for (int l = 0; l < k; l++)
      hit[l] |= moved[t * kpad + l];
  // where each task's rows of those clusters go in the list
  std::vector<std::int64_t> start(tasks + 1, 0);
  std::int64_t N = 0;
  for (int b = 0; b < B; b++)
    N += blocks[b].n;
  for (int t = 0; t < tasks; t++) {
    std::int64_t c = 0;
    for (int l = 0; l < k; l++)
      if (hit[l])
        c += task_sizes[static_cast<std::size_t>(t) * k + l];
    start[t + 1] = start[t] + c;
  }
  if (2 * start[tasks] > N)
    return false;

  std::fill(out.sizes, out.sizes + static_cast<std::int64_t>(B) * k, 0);
  for (int t = 0; t < tasks; t++) {
    int *sb = out.sizes + static_cast<std::int64_t>(owner[t]) * k;
    for (int l = 0; l < k; l++)
      sb[l] += task_sizes[static_cast<std::size_t>(t) * k + l];
  }
  for (int l = 0; l < k; l++)
    same[l] = !hit[l];
  if (start[tasks] == 0)
    return true;

  // the list: each labelling range's rows of those clusters, in row order
  std::vector<int> list(static_cast<std::size_t>(start[tasks]));
  auto select = [&](int t, int) {
    const int b = owner[t];
    const BlockData &d = blocks[b];
    const int b0 = (t - first[b]) * rows, b1 = range_end(b0, rows, d.n);
    int *o = list.data() + start[t];
    for (int i = b0; i < b1; i++) {
      const unsigned g = label_index(d.cl[i]);
      if (g < uk && hit[g])
        *o++ = i;
    }
  };
  if (!team.run(tasks, select, poll)) {
    *stopped = true;
    return true;
  }

  // their sums, split among the threads as the full update splits them
  // (update_tasks), by the rows listed per block
  std::vector<int> rows_of(B);
  for (int b = 0; b < B; b++)
    rows_of[b] = static_cast<int>(start[first[b + 1]] - start[first[b]]);
  const std::vector<UpdateTask> jobs = update_tasks(rows_of.data(), B, p, k, T);
  std::vector<double> acc(static_cast<std::size_t>(T) * 4 * kpad);
  auto add_columns = [&](int t, int thread) {
    const UpdateTask &u = jobs[t];
    const BlockData &d = blocks[u.b];
    const ListedRows listed = {list.data() + start[first[u.b]], rows_of[u.b]};
    if (listed.n == 0)
      return;
    const UpdateData data = {d.x,
                             d.n,
                             d.cl,
                             nullptr,
                             out.sizes + static_cast<std::int64_t>(u.b) * k,
                             hit.data(),
                             out.means + u.b * m};
    update_task<false>(u, listed, data, k,
                       acc.data() + static_cast<std::size_t>(thread) * 4 * kpad,
                       kpad, nullptr, nullptr);
  };
  if (!team.run(static_cast<int>(jobs.size()), add_columns, poll))
    *stopped = true;
  return true;
}

// Adds rows b0 .. b1 - 1 of a block to its weighted sums (row-major k x p),
// weights and counts, row by row: over consecutive ranges from row 0 every
// sum takes its rows in row order.
void add_weighted_range(const BlockData &d, const double *w, int p, int k,
                        int b0, int b1, double *sums, double *weight,
                        int *count) {
  const unsigned uk = static_cast<unsigned>(k);
  const std::int64_t n = d.n;
  for (int i = b0; i < b1; i++) {
    const unsigned g = label_index(d.cl[i]);
    if (g >= uk)
      continue;
    const double wi = w[i];
    weight[g] += wi;
    count[g] += 1;
    double *s = sums + static_cast<std::int64_t>(g) * p;
    const double *xi = d.x + i;
    for (int c = 0; c < p; c++)
      s[c] += wi * xi[c * n];
  }
}

// The update of a pass over labelled blocks, after the labelling: each
// block's means, counts and, with weights (w[b]: block b's, or w NULL),
// weights per cluster (as in BlocksResult), its columns over its rows in
// order split among the threads (update_tasks); each task counts (and
// weighs) its labels' rows too. False when poll asked to stop.
bool update_blocks(const BlockData *blocks, const double *const *w, int nblocks,
                   int p, int k, double *means, int *sizes, double *weights,
                   Team &team, const Poll &poll) {
  const int B = nblocks, T = team.size();
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  const std::size_t kpad = (static_cast<std::size_t>(k) + 15) / 16 * 16 + 16;
  std::vector<int> rows_of(B);
  for (int b = 0; b < B; b++)
    rows_of[b] = blocks[b].n;
  const std::vector<UpdateTask> jobs = update_tasks(rows_of.data(), B, p, k, T);
  std::vector<double> acc(static_cast<std::size_t>(T) * 4 * kpad);
  std::vector<int> counted(static_cast<std::size_t>(T) * kpad);
  std::vector<double> weighed(w ? static_cast<std::size_t>(T) * kpad : 0);
  auto add_columns = [&](int t, int thread) {
    const UpdateTask &u = jobs[t];
    const BlockData &d = blocks[u.b];
    const UpdateData data = {
        d.x,     d.n,     d.cl,           w ? w[u.b] : nullptr,
        nullptr, nullptr, means + u.b * m};
    int *cnt = counted.data() + thread * kpad;
    double *a = acc.data() + static_cast<std::size_t>(thread) * 4 * kpad;
    double *ws = w ? weighed.data() + thread * kpad : nullptr;
    if (w)
      update_task<true>(u, AllRows{d.n}, data, k, a, kpad, cnt, ws);
    else
      update_task<false>(u, AllRows{d.n}, data, k, a, kpad, cnt, nullptr);
    if (u.c0 == 0) {
      const std::int64_t o = static_cast<std::int64_t>(u.b) * k;
      std::copy(cnt + u.l0, cnt + u.l1, sizes + o + u.l0);
      if (w)
        std::copy(ws + u.l0, ws + u.l1, weights + o + u.l0);
    }
  };
  return team.run(static_cast<int>(jobs.size()), add_columns, poll);
}

} // namespace

PassOutcome threaded_pass(const double *x, int n, int p, const double *norms,
                          const double *centers, int k, int *cl, double *means,
                          int *nc, int na_label, int threads, const Poll &poll,
                          const Labeller *labeller, Team *pool) {
  PassOutcome out = {0, 0, false};
  const RowKernels &kern = row_kernels();
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  const unsigned uk = static_cast<unsigned>(k);

  // the center norms, as the pass uses them
  std::vector<double> cn(k, 0.0);
  kern.center_norms(centers, k, p, cn.data());

  const int rows = task_rows(n, p, k, threads);
  const int tasks = task_count(n, rows);
  TeamUse use(pool, std::max(1, std::min(threads, tasks)));
  Team &team = use.team();
  const int T = team.size();

  // counts: per thread, summed afterwards (integers, so in any order)
  // (each thread's on cache lines of its own: they change with every row)
  const std::size_t kpad = (static_cast<std::size_t>(k) + 15) / 16 * 16 + 16;
  std::vector<int> counts(T * kpad, 0);
  std::vector<Counters> tally(T);
  std::vector<int> previous(static_cast<std::size_t>(T) * rows);
  std::vector<double> buf(static_cast<std::size_t>(T) * row_buffer);
  // one thread: the sums are taken while each range is in the cache
  std::vector<double> sums(T == 1 && !labeller ? m : 0, 0.0);

  auto label_range = [&](int t, int thread) {
    const int b0 = t * rows, b1 = range_end(b0, rows, n);
    int *old = previous.data() + static_cast<std::size_t>(thread) * rows;
    int *cnt = counts.data() + thread * kpad;
    std::copy(cl + b0, cl + b1, old);
    if (labeller) {
      labeller->label(labeller->data, cl, b0, b1, thread);
    } else {
      double *b = buf.data() + static_cast<std::size_t>(thread) * row_buffer;
      bool fused = !sums.empty();
      kern.lloyd(x, n, p, norms, centers, k, cn.data(), cl, na_label,
                 fused ? sums.data() : nullptr, fused ? cnt : nullptr, b0, b1,
                 b);
      if (fused) {
        // counted by the kernel; only the changes are left
        std::int64_t changed = 0, unplaced = 0;
        for (int i = b0; i < b1; i++) {
          changed += cl[i] != old[i - b0];
          unplaced += cl[i] == na_label;
        }
        tally[thread].changed += changed;
        tally[thread].unplaced += unplaced;
        return;
      }
    }
    // counted here, written to the thread's counters once
    std::int64_t changed = 0, unplaced = 0;
    for (int i = b0; i < b1; i++) {
      const int lab = cl[i];
      changed += lab != old[i - b0];
      unplaced += lab == na_label;
      const unsigned g = label_index(lab);
      if (g < uk)
        cnt[g] += 1;
    }
    tally[thread].changed += changed;
    tally[thread].unplaced += unplaced;
  };
  if (!team.run(tasks, label_range, poll)) {
    out.stopped = true;
    return out;
  }
  for (int l = 0; l < k; l++)
    nc[l] = 0;
  for (int t = 0; t < T; t++) {
    out.changed += tally[t].changed;
    out.unplaced += tally[t].unplaced;
    for (int l = 0; l < k; l++)
      nc[l] += counts[t * kpad + l];
  }

  if (!sums.empty()) {
    row_sums_to_means(sums.data(), p, k, nc, means);
    return out;
  }

  // The update: over all rows in order, the columns split among the
  // threads (update_tasks)
  const std::vector<UpdateTask> jobs = update_tasks(&n, 1, p, k, T);
  std::vector<double> acc(static_cast<std::size_t>(T) * 4 * kpad);
  auto add_columns = [&](int t, int thread) {
    const UpdateData data = {x, n, cl, nullptr, nc, nullptr, means};
    update_task<false>(jobs[t], AllRows{n}, data, k,
                       acc.data() + static_cast<std::size_t>(thread) * 4 * kpad,
                       kpad, nullptr, nullptr);
  };
  if (!team.run(static_cast<int>(jobs.size()), add_columns, poll))
    out.stopped = true;
  return out;
}

bool threaded_norms(const double *x, int n, int p, double *norms, int threads,
                    const Poll &poll, Team *pool) {
  const RowKernels &kern = row_kernels();
  const int rows = task_rows(n, p, 1, threads);
  const int tasks = task_count(n, rows);
  TeamUse use(pool, std::max(1, std::min(threads, tasks)));
  return use.team().run(
      tasks,
      [&](int t, int) {
        // each range from zeros of its own thread's writing (the caller's
        // vector need not be filled, and its pages are first touched here)
        const int b0 = t * rows, b1 = range_end(b0, rows, n);
        std::fill(norms + b0, norms + b1, 0.0);
        kern.norms(x, n, p, norms, b0, b1);
      },
      poll);
}

// ---------------------------------------------------------------------------
// All blocks in one pass

bool blocks_pass(const BlockData *blocks, int nblocks, int p,
                 const double *centers, int k, const double *previous,
                 bool bounded, int na_label, int threads, const Poll &poll,
                 const BlocksResult &out, Team *pool, unsigned char *same,
                 const double *const *w) {
  const RowKernels &kern = row_kernels();
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  const int B = nblocks;
  std::int64_t N = 0;
  for (int b = 0; b < B; b++)
    N += blocks[b].n;

  std::vector<double> cn(k, 0.0);
  kern.center_norms(centers, k, p, cn.data());
  std::vector<double> drift, other;
  const double *dp = nullptr, *op = nullptr;
  if (bounded && previous) {
    drift.resize(k);
    other.resize(k);
    if (center_drift(previous, centers, k, p, drift.data(), other.data())) {
      dp = drift.data();
      op = other.data();
    }
  }

  // fixed ranges of `rows` rows within each block: block b has the tasks
  // first[b] .. first[b + 1] - 1
  const int rows = task_rows(
      static_cast<int>(std::min<std::int64_t>(N, 0x7fffffff)), p, k, threads);
  std::vector<int> first(B + 1, 0);
  for (int b = 0; b < B; b++)
    first[b + 1] = first[b] + task_count(blocks[b].n, rows);
  const int tasks = first[B];
  std::vector<int> owner(tasks);
  for (int b = 0; b < B; b++)
    std::fill(owner.begin() + first[b], owner.begin() + first[b + 1], b);

  const std::int64_t work =
      std::max<std::int64_t>(tasks, static_cast<std::int64_t>(B) * p);
  TeamUse use(pool, static_cast<int>(std::max<std::int64_t>(
                        1, std::min<std::int64_t>(threads, work))));
  Team &team = use.team();
  const int T = team.size();
  // one thread: each block's sums are taken while its rows are in the cache
  // (with weights, a piece of about 128 KB of the block at a time)
  const bool fused = T == 1;
  const int piece = static_cast<int>(
      std::max<std::int64_t>(256, (std::int64_t(1) << 14) / std::max(p, 1)));
  std::vector<double> sums(fused ? B * m : 0, 0.0);
  if (fused) {
    std::fill(out.sizes, out.sizes + static_cast<std::int64_t>(B) * k, 0);
    if (w)
      std::fill(out.weights, out.weights + static_cast<std::int64_t>(B) * k,
                0.0);
  }
  const std::size_t per_thread = bounded ? prune_scratch(p) : 0;
  std::vector<double> scratch(per_thread * T);
  std::vector<double> buf(static_cast<std::size_t>(T) * row_buffer);
  std::vector<int> old_labels(static_cast<std::size_t>(T) * rows);
  std::vector<std::int64_t> task_changed(tasks, 0);
  std::vector<PruneCounts> task_counts(tasks, PruneCounts());
  // continuing (same given, several threads): the clusters a row entered or
  // left, per thread on cache lines of its own, and each task's counts (for
  // the sizes of the clusters whose sums are not taken again); only where
  // that bookkeeping (tasks x k, partly on one thread) is small beside the
  // data: at (2e5 rows, 8 columns, 256 clusters) it cost more than it saved
  const std::size_t kpad = (static_cast<std::size_t>(k) + 15) / 16 * 16 + 16;
  const unsigned uk = static_cast<unsigned>(k);
  const bool track =
      same && !w && !fused &&
      static_cast<double>(tasks) * k <= static_cast<double>(N) * p / 64;
  if (same)
    std::fill(same, same + k, 0);
  std::vector<unsigned char> moved(track ? T * kpad : 0, 0);
  std::vector<int> task_sizes(track ? static_cast<std::size_t>(tasks) * k : 0,
                              0);

  auto label_range = [&](int t, int thread) {
    const int b = owner[t];
    const BlockData &d = blocks[b];
    const int b0 = (t - first[b]) * rows, b1 = range_end(b0, rows, d.n);
    int *old = old_labels.data() + static_cast<std::size_t>(thread) * rows;
    std::copy(d.cl + b0, d.cl + b1, old);
    double *s = fused ? sums.data() + b * m : nullptr;
    int *cnt = fused ? out.sizes + static_cast<std::int64_t>(b) * k : nullptr;
    if (w && fused) {
      // labels and weighted sums a piece at a time, so that the sums read
      // rows still in the cache (each row's label is the same in any piece)
      for (int c0 = b0; c0 < b1; c0 += piece) {
        const int c1 = std::min(b1, c0 + piece);
        if (bounded)
          prune_assign(d.x, d.n, p, centers, k, dp, op, d.cl, d.bounds,
                       na_label, c0, c1, scratch.data() + thread * per_thread,
                       &task_counts[t]);
        else
          kern.lloyd(d.x, d.n, p, d.norms, centers, k, cn.data(), d.cl,
                     na_label, nullptr, nullptr, c0, c1,
                     buf.data() +
                         static_cast<std::size_t>(thread) * row_buffer);
        add_weighted_range(d, w[b], p, k, c0, c1, s,
                           out.weights + static_cast<std::int64_t>(b) * k, cnt);
      }
    } else if (bounded) {
      double *scr = scratch.data() + thread * per_thread;
      PruneCounts &pc = task_counts[t];
      // the bounds of the range's first rows say whether they pay: where
      // they leave over half of those rows to scan (a scan costs about twice
      // the plain pass's row), the rest of the range takes the plain pass,
      // its bounds marked unknown (NaN: each such row is scanned in place,
      // with new bounds, in the next pass with bounds)
      auto with_bounds = [&](int r0, int r1) {
        if (fused)
          prune_pass(d.x, d.n, p, centers, k, dp, op, d.cl, d.bounds, na_label,
                     r0, r1, s, cnt, scr, &pc);
        else
          prune_assign(d.x, d.n, p, centers, k, dp, op, d.cl, d.bounds,
                       na_label, r0, r1, scr, &pc);
      };
      int from = b0, plain = b1;
      if (dp && b1 - b0 > 2 * sample_rows) {
        from = b0 + sample_rows;
        with_bounds(b0, from);
        if (2 * pc.scanned > sample_rows)
          plain = from;
      }
      if (from < plain)
        with_bounds(from, plain);
      if (plain < b1) {
        kern.lloyd(d.x, d.n, p, d.norms, centers, k, cn.data(), d.cl, na_label,
                   s, cnt, plain, b1,
                   buf.data() + static_cast<std::size_t>(thread) * row_buffer);
        const double unknown = std::numeric_limits<double>::quiet_NaN();
        for (int i = plain; i < b1; i++)
          d.bounds[2 * static_cast<std::int64_t>(i) + 1] = unknown;
        pc.scanned += b1 - plain;
      }
    } else {
      kern.lloyd(d.x, d.n, p, d.norms, centers, k, cn.data(), d.cl, na_label, s,
                 cnt, b0, b1,
                 buf.data() + static_cast<std::size_t>(thread) * row_buffer);
    }
    std::int64_t changed = 0;
    if (track) {
      unsigned char *mv = moved.data() + thread * kpad;
      int *cnt = task_sizes.data() + static_cast<std::size_t>(t) * k;
      for (int i = b0; i < b1; i++) {
        const int lab = d.cl[i], was = old[i - b0];
        const unsigned g = label_index(lab), h = label_index(was);
        if (g < uk)
          cnt[g] += 1;
        if (lab != was) {
          changed++;
          if (g < uk)
            mv[g] = 1;
          if (h < uk)
            mv[h] = 1;
        }
      }
    } else {
      for (int i = b0; i < b1; i++)
        changed += d.cl[i] != old[i - b0];
    }
    task_changed[t] = changed;
  };
  if (!team.run(tasks, label_range, poll))
    return false;

  for (int b = 0; b < B; b++) {
    std::int64_t changed = 0;
    double tightened = 0, scanned = 0;
    for (int t = first[b]; t < first[b + 1]; t++) {
      changed += task_changed[t];
      tightened += static_cast<double>(task_counts[t].tightened);
      scanned += static_cast<double>(task_counts[t].scanned);
    }
    out.changed[b] = changed;
    out.tightened[b] = tightened;
    out.scanned[b] = bounded ? scanned : blocks[b].n;
  }

  bool stopped = false;
  if (fused) {
    for (int b = 0; b < B; b++) {
      const double *sb = sums.data() + b * m;
      const int *nb = out.sizes + static_cast<std::int64_t>(b) * k;
      const double *wb =
          w ? out.weights + static_cast<std::int64_t>(b) * k : nullptr;
      double *mb = out.means + b * m;
      for (int c = 0; c < p; c++)
        for (int l = 0; l < k; l++) {
          const double s = sb[static_cast<std::int64_t>(l) * p + c];
          double &mean = mb[l + static_cast<std::int64_t>(c) * k];
          if (!wb)
            mean = s / static_cast<double>(nb[l]);
          else
            mean = wb[l] > 0 ? s / wb[l]
                             : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return true;
  }

  if (track &&
      update_touched(blocks, B, p, k, T, rows, first.data(), owner.data(),
                     moved.data(), kpad, task_sizes.data(), out, same, team,
                     poll, &stopped))
    return !stopped;
  // the update: each block's columns over its rows in order, split among
  // the threads
  return update_blocks(blocks, w, B, p, k, out.means, out.sizes, out.weights,
                       team, poll);
}

void combine_block_means(const double *means, const int *sizes, int nblocks,
                         int k, int p, const double *previous, double *centers,
                         int *total) {
  const std::int64_t m = static_cast<std::int64_t>(k) * p;
  for (int l = 0; l < k; l++) {
    int sum = 0, holders = 0, holder = 0;
    for (int b = 0; b < nblocks; b++) {
      const int s = sizes[static_cast<std::int64_t>(b) * k + l];
      sum += s;
      if (s > 0) {
        holders++;
        holder = b;
      }
    }
    total[l] = sum;
    for (int c = 0; c < p; c++) {
      const std::int64_t e = l + static_cast<std::int64_t>(c) * k;
      if (sum == 0) {
        centers[e] = previous[e];
      } else if (holders == 1) {
        // the mean as it is: scaling by the count and dividing again need
        // not give back the same bits
        centers[e] = means[holder * m + e];
      } else {
        double a = 0.0;
        for (int b = 0; b < nblocks; b++) {
          const int s = sizes[static_cast<std::int64_t>(b) * k + l];
          if (s > 0)
            a += means[b * m + e] * static_cast<double>(s);
        }
        centers[e] = a / static_cast<double>(sum);
      }
    }
  }
}

} // namespace blockmeans
