// Passes and sums over blocks whose rows carry weights (w[i] >= 0, finite),
// beside the unweighted ones of threads.h, which they leave untouched.
// Plain C++ with no R header.
//
// The order of every weighted sum, the same for any number of threads:
//   - a cluster's weighted sums S[l, c] = sum of w[i] * x[i, c] and its
//     weight W[l] = sum of w[i] run over one block's rows in row order from
//     0, each product rounded on its own, on one thread; the block's mean is
//     S / W (NaN for W == 0);
//   - the within-cluster sums add w[i] * (x[i, c] - m[l, c])^2, one term at
//     a time, rows in order and columns in order within a row;
//   - the total sum of squares adds w[i] * (x[i, c] - m[c])^2 over the
//     elements in column-major order, as R's sum() adds.
// With every w[i] == 1 each product is exact, so each of these is the
// unweighted sum, bit for bit.
#ifndef BLOCKMEANS_WEIGHTED_H
#define BLOCKMEANS_WEIGHTED_H

#include <cstdint>

#include "threads.h"

namespace blockmeans {

// What weighted_blocks_pass gives per block b: as BlocksResult, with
// `weights`, each cluster's total weight in the block (k per block, at
// b * k), and the means S / W.
struct WeightedResult {
  double *means;         // k x p per block, NaN for a cluster of weight 0
  int *sizes;            // the rows per cluster
  double *weights;       // the weight per cluster
  std::int64_t *changed; // rows whose label changed
  double *tightened;     // rows that needed the distance to their own center
  double *scanned;       // rows that needed all k distances
};

// blocks_pass() with weights: the same labels (the assignment does not
// depend on weights; with `bounded` the distance bounds are used and kept
// as there), then each block's weighted means, weights and counts. w[b]
// holds block b's n weights. False when poll asked to stop. pool: the team
// to run on (see TeamUse), here and below.
bool weighted_blocks_pass(const BlockData *blocks, const double *const *w,
                          int nblocks, int p, const double *centers, int k,
                          const double *previous, bool bounded, int na_label,
                          int threads, const Poll &poll,
                          const WeightedResult &out, Team *pool = nullptr);

// The weighted within-cluster sums of every block into wss (k zeros per
// block on entry, block b's at b * k); rows labelled outside 1..k are
// skipped. Each cluster's sum takes its block's rows in order on one
// thread, as blocks_wss() (kernels/within.cpp). False when stopped.
bool weighted_blocks_wss(const BlockData *blocks, const double *const *w,
                         int nblocks, int p, const double *centers, int k,
                         double *wss, int threads, const Poll &poll,
                         Team *pool = nullptr);

// The centers from the blocks' weighted means, as combine_block_means()
// combines counted ones with weights for counts: a cluster of total weight
// 0 keeps its center in previous, one whose weight lies in one block takes
// that block's mean, and others sum(mean_b * W_b) over the blocks with
// W_b > 0, added in block order from 0, divided by the total weight (the
// W_b added in block order from 0). Sizes are added up into total_size,
// weights into total_weight.
void combine_weighted_means(const double *means, const int *sizes,
                            const double *weights, int nblocks, int k, int p,
                            const double *previous, double *centers,
                            int *total_size, double *total_weight);

// sum_squares_about() with weights: the sum of w[i] * (x[i, c] -
// center[c])^2 over the elements in column-major order (a long double
// accumulator when `wide`), infinite beyond the double range.
double weighted_squares_about(const double *x, const double *w, int n, int p,
                              const double *center, bool wide);

// The weighted column sums of x as R's colSums(x * w) takes them (each
// product rounded, then added in row order, in a long double when `wide`)
// into sums (p), or with `mean` each divided by the sum of w in the
// accumulator (as colMeans() divides, so that with weights 1 they are its
// bits); returns the sum of w, added in the same way.
double weighted_colsums(const double *x, const double *w, int n, int p,
                        double *sums, bool mean, bool wide);

} // namespace blockmeans

#endif
