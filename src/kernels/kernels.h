// Numeric kernels of the three routines: plain C++ on column-major pointers,
// with no R header, so that a native test program can call them directly.
//
// Layout: element (i, c) of an r-row matrix lies at i + c * r, with offsets
// computed in 64 bits. Every sum is taken in the order the comments give;
// the order is part of the result, and every path below gives the same bits.
//
// Each instruction set's build of the kernels is one table of function
// pointers (KernelPaths); the entry points without suffix call the table
// that kernel_paths() chooses: the best one this processor and its system
// can run, or the one force_kernel_paths() named.
//
// Long kernels ask a Poll between chunks of rows whether to stop (an
// interrupt, say): they return true when they ran to the end and false when
// they stopped, with what they wrote so far stated at each kernel. A null
// Poll never stops.
#ifndef BLOCKMEANS_KERNELS_H
#define BLOCKMEANS_KERNELS_H

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BLOCKMEANS_HAVE_SSE2 1
// 64-bit Windows compilers do not align the stack to 32 bytes, and GCC
// spills 256-bit registers with aligned moves there, so AVX2 (and AVX-512)
// code can fault.
#if !defined(_WIN32)
#define BLOCKMEANS_HAVE_AVX2 1
#define BLOCKMEANS_HAVE_AVX512 1
#endif
#endif
// aarch64 always has NEON: its path is chosen when the package is built.
#if defined(__aarch64__) && defined(__ARM_NEON) &&                             \
    (defined(__GNUC__) || defined(__clang__))
#define BLOCKMEANS_HAVE_NEON 1
#endif

namespace blockmeans {

typedef std::int64_t index_t;

// About this many distance terms (or squares) between two polls: a few
// milliseconds.
const index_t poll_terms = index_t(1) << 22;

// Whether long work should stop (an interrupt): stop(data) returns true to
// stop, and must not throw or jump. A kernel on one thread asks it on that
// thread after about `terms` distance terms (or squares) of work since the
// last time (Poller counts them); a team of threads (threads.h) asks it on
// the calling thread only, between pieces of work and while it waits, at
// most once every `every_ms` milliseconds.
struct Poll {
  bool (*stop)(void *data);
  void *data;
  index_t terms;
  int every_ms;
};

// Counts the work done and asks the Poll once per poll->terms of it.
class Poller {
public:
  Poller(const Poll *poll, index_t terms_per_row)
      : poll_(poll), per_row_(terms_per_row), done_(0) {}
  // After `rows` more rows: true when the kernel is to stop.
  bool stop_after(index_t rows) {
    if (!poll_)
      return false;
    done_ += rows * per_row_;
    if (done_ < poll_->terms)
      return false;
    done_ = 0;
    return poll_->stop(poll_->data);
  }

private:
  const Poll *poll_;
  index_t per_row_, done_;
};

// The means of k clusters from their sums kept by row, sums[l * p + c]:
// means[l + c * k] = sums[l * p + c] / nc[l] (0 / 0 gives NaN for a
// cluster without rows).
inline void row_sums_to_means(const double *sums, int p, int k, const int *nc,
                              double *means) {
  for (int c = 0; c < p; c++)
    for (int l = 0; l < k; l++)
      means[l + static_cast<index_t>(c) * k] =
          sums[static_cast<index_t>(l) * p + c] / static_cast<double>(nc[l]);
}

// Adds the squares of row i of x (n x p) to norms[i], column by column, then
// replaces every norms[i] by its square root (also when p == 0). After a
// stop, the rows before some row hold their norms and the others their
// values on entry.
bool row_norms(const double *x, int n, int p, double *norms,
               const Poll *poll = nullptr);

// One Lloyd pass over x (n x p) against centers (k x p, k >= 1 when n > 0).
//   norms: row norms of x, used only to skip centers that cannot be nearer.
//   cn:    k zeros on entry; receives the center norms as the norm bound
//          uses them (norm_bound::center_value of each).
//   cl:    receives each row's label 1..k, or na_label for a row that has no
//          center at a finite distance.
//   nc:    receives the number of rows per label.
//   centers: overwritten with the means of the rows labelled with each center
//          (NaN for a center that received no row).
// Only labels in 1..k are counted, read back from cl after nc is zeroed.
// After a stop, the labels of the rows before some row are written, the
// others are as they were, and centers and nc are unchanged.
bool lloyd_pass(const double *x, int n, int p, const double *norms,
                double *centers, int k, double *cn, int *cl, int *nc,
                int na_label, const Poll *poll = nullptr);

// Within-cluster sums of squares: wss (k zeros on entry) receives, per
// label, the sum over its rows of the whole squared distance to its center.
// Rows whose label is outside 1..k are skipped. After a stop, wss holds
// the sums of the rows before some row.
bool within_ss(const double *x, int n, int p, const double *centers, int k,
               const int *cl, double *wss, const Poll *poll = nullptr);

// Within-cluster sums of squares in the order of stats::kmeans(): rows in
// order, and every squared coordinate difference (x[i,c] - centers[g,c])^2,
// column by column, added to wss[g] on its own. wss holds k zeros on entry;
// rows whose label is outside 1..k are skipped. One portable path.
void within_ss_by_term(const double *x, int n, int p, const double *centers,
                       int k, const int *cl, double *wss);

// The sum of (x[i,c] - center[c])^2 over the elements of x in column-major
// order, added as R's sum() adds: in a long double when `wide` (R's own
// accumulator where it has one), else in a double; infinite beyond the
// double range.
double sum_squares_about(const double *x, int n, int p, const double *center,
                         bool wide);

// Each column's sum of x (n x p) into out (p), as R's colSums() adds it
// (rows in order, in a long double when `wide`), divided by n when `mean`
// (colMeans()). Several columns are added side by side, each in its own
// order: the bits of one column at a time, without waiting for each
// addition in turn.
void column_sums(const double *x, index_t n, int p, bool wide, bool mean,
                 double *out);

// Counts of one pass with bounds: rows whose label changed (or that had
// none), rows that needed the distance to their own center (and those of
// them it settled), rows that needed all k distances, and rows left without
// a label (no center at a finite distance).
struct PruneCounts {
  index_t changed, tightened, settled, scanned, unplaced;
};

// For centers that moved from old to cur (k x p each): drift[l], at least
// the distance center l moved, and other[l], the largest drift of the other
// centers. False when some drift is not finite: the rows' bounds then say
// nothing about the new centers.
bool center_drift(const double *old, const double *cur, int k, int p,
                  double *drift, double *other);

// Doubles of scratch space that prune_assign needs for p columns.
std::size_t prune_scratch(int p);

// Labels rows b0 .. b1 - 1 of x (n x p) against centers (k x p), with the
// labels exactly those of lloyd_pass, using and updating each row's
// distance bounds (2 doubles per row in bounds, for the centers of the
// previous call). cl holds the previous labels (na_label for none) and
// receives the new ones. drift and other come from center_drift(), or are
// NULL when the bounds are not valid: then every row gets all k distances.
// Disjoint ranges may run at the same time on separate scratch spaces.
void prune_assign(const double *x, int n, int p, const double *centers, int k,
                  const double *drift, const double *other, int *cl,
                  double *bounds, int na_label, int b0, int b1, double *scratch,
                  PruneCounts *counts);

// prune_assign over rows b0 .. b1 - 1, each block of rows then added to the
// sums of its labels (k x p, row-major: element (g, c) at g * p + c) and to
// the counts nc. Over consecutive ranges from 0 to n, starting from zeros,
// sums divided by nc are the means that lloyd_pass gives, bit for bit.
void prune_pass(const double *x, int n, int p, const double *centers, int k,
                const double *drift, const double *other, int *cl,
                double *bounds, int na_label, int b0, int b1, double *sums,
                int *nc, double *scratch, PruneCounts *counts);

// The same kernels over a range of rows b0 .. b1 - 1 of a block (n rows,
// columns n apart), for passes that split a block among threads
// (threads.h). Each row's results are those of the whole-block kernels;
// nothing here allocates or shares storage with anything else.
struct RowKernels {
  // row_norms for the rows of the range.
  void (*norms)(const double *x, int n, int p, double *norms, int b0, int b1);
  // The values the pass derives from the center norms (cn: k zeros on
  // entry), for lloyd below.
  void (*center_norms)(const double *centers, int k, int p, double *cn);
  // The labels of the rows into cl, against centers whose values cn (from
  // center_norms) are known. With sums (row-major k x p:
  // element (l, c) at l * p + c), also adds each row to its label's sums
  // and counts it in nc, in row order. buf holds row_buffer doubles.
  void (*lloyd)(const double *x, int n, int p, const double *norms,
                const double *centers, int k, const double *cn, int *cl,
                int na_label, double *sums, int *nc, int b0, int b1,
                double *buf);
  // The squared distance of each row with a label in 1..k to its center,
  // into dist[i - b0] (the terms added in column order, from 0); other
  // rows' elements are left alone.
  void (*dist)(const double *x, int n, int p, const double *centers, int k,
               const int *cl, double *dist, int b0, int b1);
};

// Doubles of the buffer RowKernels::lloyd copies rows to.
const int row_buffer = 8192;

// The starts' distances. cand holds m candidate rows (m x p). For rows
// b0 .. b1 - 1 of x, d2 holds the squared distance to the nearest of the
// candidates before `first` (+Inf for none) and lab its 0-based number (-1
// for none); seed_update brings both up to date with candidates first ..
// m - 1, each distance summed in column order and a candidate taken only
// when strictly nearer than all before it. tmin (first values) comes from
// seed_thresholds(); scratch holds prune_scratch(p) doubles. The results
// are those of computing every distance; rows that the new candidates
// provably cannot change are skipped.
void seed_thresholds(const double *cand, int m, int p, int first, double *tmin);
void seed_update(const double *x, int n, int p, const double *cand, int m,
                 int first, const double *tmin, double *d2, int *lab, int b0,
                 int b1, double *scratch);

// The sum of w[0 .. n - 1] in order, as R's sum() adds (in a long double
// when `wide`), and the first i at which the running sum, as R's cumsum()
// gives it, exceeds r (else the last i with a positive weight, -1 for
// none).
double weight_total(const double *w, int n, bool wide);
int weight_pick(const double *w, int n, double r, bool wide);

// weight_total() taken a stretch at a time, keeping the running sum before
// every mark_rows-th row: rows i0 .. i1 - 1 of the weights w added to the
// running sum `run` (0 before row 0), the stretches in row order, and
// marks[j] = the sum of w[0 .. j * mark_rows - 1] (1 + (n - 1) / mark_rows
// of them); weight_run_total() gives the total. weight_pick_marked() is
// weight_pick() from those marks: the same row, with the sum taken again
// over one stretch of mark_rows rows only (the running sum never
// decreases, so the stretch where it first exceeds r is found by
// bisection).
const int mark_rows = 4096;
void weight_run_add(long double *run, const double *w, int i0, int i1,
                    bool wide, long double *marks);
double weight_run_total(long double run);
int weight_pick_marked(const double *w, int n, double r, bool wide,
                       const long double *marks);

// One instruction set's kernels, with the contracts of the entry points
// above (a null Poll never stops).
struct KernelPaths {
  const char *name;
  bool (*row_norms)(const double *x, int n, int p, double *norms,
                    const Poll *poll);
  bool (*lloyd_pass)(const double *x, int n, int p, const double *norms,
                     double *centers, int k, double *cn, int *cl, int *nc,
                     int na_label, const Poll *poll);
  bool (*within_ss)(const double *x, int n, int p, const double *centers, int k,
                    const int *cl, double *wss, const Poll *poll);
  void (*prune_assign)(const double *x, int n, int p, const double *centers,
                       int k, const double *drift, const double *other, int *cl,
                       double *bounds, int na_label, int b0, int b1,
                       double *scratch, PruneCounts *counts);
  void (*prune_pass)(const double *x, int n, int p, const double *centers,
                     int k, const double *drift, const double *other, int *cl,
                     double *bounds, int na_label, int b0, int b1, double *sums,
                     int *nc, double *scratch, PruneCounts *counts);
  void (*seed_update)(const double *x, int n, int p, const double *cand, int m,
                      int first, const double *tmin, double *d2, int *lab,
                      int b0, int b1, double *scratch);
  RowKernels rows;
};

// The table the entry points use: the forced one, else the best this
// processor runs.
const KernelPaths &kernel_paths();

// The tables this build holds and this processor and its system can run,
// best first ("avx512", "avx2", "sse2" or "neon", then "scalar"): at most
// max of them into out; returns their number.
int runnable_kernel_paths(const KernelPaths **out, int max);

// The runnable table of that name, or null.
const KernelPaths *find_kernel_paths(const char *name);

// Makes kernel_paths() return path from now on (null: the best again).
// Called while no kernel runs.
void force_kernel_paths(const KernelPaths *path);

// The name of kernel_paths(), and its row kernels.
const char *kernel_isa();
const RowKernels &row_kernels();

// Each instruction set's table, null where this build does not hold it.
// Whether the processor runs it is dispatch.cpp's to say: call the tables
// only through kernel_paths(), runnable_kernel_paths() or
// find_kernel_paths().
const KernelPaths *scalar_paths();
const KernelPaths *sse2_paths();
const KernelPaths *avx2_paths();
const KernelPaths *avx512_paths();
const KernelPaths *neon_paths();

} // namespace blockmeans

#endif
