# Thin wrappers over the three native routines, and the user-facing functions
# that call them one block at a time.
#
# The routines write into the storage of some of their arguments. Everything
# they may write into is created here, fresh, so no object of the caller is
# ever changed; `x` is only read, so a double matrix is passed as it is.

.native_norms <- function(x) {
  .Call("calculate_norm", x, numeric(nrow(x)), PACKAGE = "blockmeans")
}

# One pass against `centers` (a double matrix); returns the new centers, the
# labels and the counts as new objects.
.native_lloyd <- function(x, norms, centers) {
  k <- nrow(centers)
  out <- matrix(as.double(centers), k, ncol(centers))
  cl <- integer(nrow(x))
  nc <- integer(k)
  .Call("dkmeans_Lloyd", x, norms, out, cl, nc, PACKAGE = "blockmeans")
  list(centers = out, cluster = cl, size = nc)
}

# The starts' distances (src/seed.cpp): `d2` and `near` (each row's squared
# distance to the nearest candidate and its 0-based number) are brought up
# to date in place with candidates `first` + 1 .. nrow(cands), on up to
# `threads` threads (the same values for any number); returns the sum of d2
# as sum() gives it. Both vectors must belong to the caller alone.
.native_seed_update <- function(x, cands, first, d2, near, threads = 1L) {
  .Call("seed_update", x, cands, as.integer(first), d2, near,
        unname(capabilities("long.double")), as.integer(threads),
        PACKAGE = "blockmeans")
}

# The same over every block of the list `blocks` (`d2` and `near` lists of
# one vector per block) on one team of threads; returns each block's sum.
# With `states` (one generator state per block, see blocks_oversample()),
# R's thread draws k-means||'s uniforms beside the update, and the result
# is list(totals, u); call it within with_seed(). With `d2` and `near`
# NULL (first 0) the call makes them and the result is list(totals, d2,
# lab) (and u). `spare`: the u of an earlier call, no longer used by
# anyone, drawn into again (its vectors are overwritten).
.native_seed_update_blocks <- function(blocks, cands, first, d2, near,
                                       threads = 1L, states = NULL,
                                       spare = NULL) {
  .Call("seed_update_blocks", blocks, cands, as.integer(first), d2, near,
        unname(capabilities("long.double")), as.integer(threads), states,
        spare, PACKAGE = "blockmeans")
}

# seed_kmeanspp() (init.R) over every block of the list `blocks` in one
# call, from the first center `first` (a 1 x p matrix), on up to `threads`
# threads: the same centers and the same draws from R's stream. Returns
# list(centers, drawn), drawn < k when the distances to the first `drawn`
# centers are all 0.
.native_kmeanspp <- function(blocks, first, k, threads = 1L) {
  .Call("seed_kmeanspp_blocks", blocks, first, as.integer(k),
        unname(capabilities("long.double")), as.integer(threads),
        PACKAGE = "blockmeans")
}

# k-means||'s sampling of one round over every block (src/seed.cpp): the
# rows of block b with u < scale * w[[b]], u drawn by runif() from the
# generator state `states[[b]]`; call it within with_seed(), which puts the
# caller's generator back. A list of each block's chosen rows.
.native_oversample <- function(blocks, w, states, scale) {
  .Call("seed_oversample_blocks", blocks, w, states, as.double(scale),
        PACKAGE = "blockmeans")
}

# runif(n) as the starts draw it natively from the generator state `state`
# (a .Random.seed): list(u, state), state the .Random.seed after the draws.
.native_seed_runif <- function(state, n) {
  .Call("seed_runif", state, as.integer(n), PACKAGE = "blockmeans")
}

# tabulate(l + 1L, m) of each vector l of the list `near` (0-based
# candidate numbers).
.native_seed_counts <- function(near, m) {
  .Call("seed_counts", near, as.integer(m), PACKAGE = "blockmeans")
}

# pick_weighted() (store_local.R) on the weights as they are.
.native_weight_pick <- function(w, r) {
  .Call("weight_pick", w, as.double(r), unname(capabilities("long.double")),
        PACKAGE = "blockmeans")
}

.native_wss <- function(x, centers, cluster) {
  .Call("calculate_wss", x, centers, cluster, PACKAGE = "blockmeans")
}

# The sums a fit reports, added in the order stats::kmeans() adds them
# (src/sums.cpp): per cluster, every squared coordinate difference on its
# own; the total about a center as R's sum() adds.
.native_wss_by_term <- function(x, centers, cluster) {
  .Call("wss_by_term", x, centers, cluster, PACKAGE = "blockmeans")
}

# The checksum (src/checksum.cpp) of the values of a double vector, as 16
# hex digits (of a raw vector: XXH64 of its bytes).
.native_checksum <- function(x) {
  .Call("data_checksum", x, PACKAGE = "blockmeans")
}

# How many times the byte `byte` (0-255) occurs in a file.
.native_count_byte <- function(path, byte) {
  .Call("file_count_byte", path, as.integer(byte), PACKAGE = "blockmeans")
}

.native_squares_about <- function(x, center) {
  .Call("squares_about", x, as.double(center),
        unname(capabilities("long.double")), PACKAGE = "blockmeans")
}

# Each column's sum (or mean) of a double matrix, with colSums()' and
# colMeans()' bits, several columns added side by side.
.native_column_sums <- function(x, mean = FALSE) {
  .Call("column_sums", x, unname(capabilities("long.double")), mean,
        PACKAGE = "blockmeans")
}

# .native_squares_about() of every block about the column means of all
# blocks (as fit_store() takes them: colMeans() of one block, else the
# colSums() of the blocks' colSums() over the rows) on a thread of its own:
# start returns a handle, finish waits and returns the sums, one per block.
.native_squares_start <- function(blocks) {
  .Call("squares_start", blocks, unname(capabilities("long.double")),
        PACKAGE = "blockmeans")
}

.native_squares_finish <- function(handle) {
  .Call("squares_finish", handle, PACKAGE = "blockmeans")
}

# The driver's threaded forms (src/driver.cpp), with the same results. They
# take double matrices, integer labels and an integer thread count as they
# are. .driver_pass() writes the labels into `cl` in place, so it is given
# only vectors that nothing else refers to (the store's own buffers or
# fresh ones), and returns the means, sizes and counts of changed and
# unplaced labels and of the rows that needed one or all distances.
.driver_pass <- function(x, norms, centers, cl, threads) {
  .Call("driver_pass", x, norms, centers, cl, threads, PACKAGE = "blockmeans")
}

# The threads the driver's calls keep between them are joined (the end of
# a fit).
.driver_cores <- function() .Call("driver_cores", PACKAGE = "blockmeans")

.driver_release <- function() {
  invisible(.Call("driver_release", PACKAGE = "blockmeans"))
}

.driver_norms <- function(x, threads) {
  .Call("driver_norms", x, threads, PACKAGE = "blockmeans")
}

# A new vector of `n` copies of `value` (an integer or a double), written
# on `threads` threads: a fit's per-row buffers, whose first touch of a
# large vector's pages is then shared by the threads.
.driver_fill <- function(n, value, threads) {
  .Call("driver_fill", as.double(n), value, threads, PACKAGE = "blockmeans")
}

# The pass over every block of the lists `blocks`, `norms`, `labels` (and
# `bounds`, 2 doubles per row for the centers `previous`, or NULL for a
# pass without distance bounds) on one team of threads: with `combine = FALSE` one list
# per block as .driver_pass() gives it; with `combine = TRUE` the blocks'
# means already combined as combine_means() combines them (`centers` for a
# cluster without rows), the total size, changed, tightened and scanned
# counts, and the unplaced rows per block. `labels` and `bounds` are
# written in place: the store's own buffers only. `continuing = TRUE`
# (with combine) only when `centers` are what the previous pass returned for
# the labels as they are: the clusters no row entered or left keep them.
.driver_blocks_pass <- function(blocks, norms, centers, labels, threads,
                                previous = NULL, bounds = NULL,
                                combine = FALSE, continuing = FALSE) {
  .Call("driver_blocks_pass", blocks, norms, centers, labels, threads,
        previous, bounds, combine, continuing, PACKAGE = "blockmeans")
}

# Each block's within-cluster sums as .native_wss_by_term() adds them, on
# one team of threads (a list of vectors).
.driver_blocks_wss <- function(blocks, centers, labels, threads) {
  .Call("driver_blocks_wss", blocks, centers, labels, threads,
        PACKAGE = "blockmeans")
}

# The weighted forms (src/weighted.cpp), with `weights` a list of double
# vectors, one per block, beside `blocks`: the pass also gives each
# cluster's `weight` (per block, or in total when combined) and the means
# sum(w x) / sum(w); the within-cluster sums add w times each squared term.
.driver_blocks_wpass <- function(blocks, norms, weights, centers, labels,
                                 threads, previous = NULL, bounds = NULL,
                                 combine = FALSE) {
  .Call("driver_blocks_wpass", blocks, norms, weights, centers, labels,
        threads, previous, bounds, combine, PACKAGE = "blockmeans")
}

.driver_blocks_wwss <- function(blocks, weights, centers, labels, threads) {
  .Call("driver_blocks_wwss", blocks, weights, centers, labels, threads,
        PACKAGE = "blockmeans")
}

# The columns of the data frame `df` (plain double, integer or logical
# vectors, frame_columns_plain()) as a new double matrix without dimnames,
# copied on up to `threads` threads (src/frames.cpp).
.driver_frame_matrix <- function(df, threads) {
  .Call("frame_matrix", df, .row_names_info(df, 2L), as.integer(threads),
        PACKAGE = "blockmeans")
}

# The sum of w[i] * (x[i, c] - center[c])^2 over the elements of x in
# column-major order, as R's sum() adds.
.native_weighted_squares_about <- function(x, w, center) {
  .Call("weighted_squares_about", x, w, as.double(center),
        unname(capabilities("long.double")), PACKAGE = "blockmeans")
}

# The weighted column sums of x as colSums(x * w) takes them (or, with
# `mean`, each divided by sum(w) as colMeans() divides) and sum(w).
.native_weighted_colsums <- function(x, w, mean = FALSE) {
  .Call("weighted_colsums", x, w, mean, unname(capabilities("long.double")),
        PACKAGE = "blockmeans")
}

# .native_squares_start() and .native_squares_finish() with row weights
# (a list of vectors beside `blocks`): the weighted sums about the weighted
# column means of all blocks, as fit_store() takes them.
.native_wsquares_start <- function(blocks, weights) {
  .Call("wsquares_start", blocks, weights, unname(capabilities("long.double")),
        PACKAGE = "blockmeans")
}

.native_wsquares_finish <- function(handle) {
  .Call("wsquares_finish", handle, PACKAGE = "blockmeans")
}

#' Euclidean norms of the rows of a matrix
#'
#' @param x A numeric matrix or a data frame of numeric columns.
#' @return A new double vector of length `nrow(x)`; `x` is not changed.
#'   A row holding `NA` or `NaN` has a norm of `NaN` or `NA`.
#' @examples
#' row_norms(matrix(c(3, 0, 4, 0), 2))
#' @export
row_norms <- function(x) {
  x <- as_block(x, "x", allow_missing = TRUE)
  .native_norms(x)
}

#' One Lloyd pass over a block of rows
#'
#' Assigns every row of `x` to its nearest center (ties go to the center
#' listed first) and replaces each center by the mean of its rows.
#'
#' @param x A numeric matrix or a data frame of numeric columns.
#' @param centers A numeric matrix of centers, one per row, with as many
#'   columns as `x`.
#' @param norms The row norms of `x`, as [row_norms()] gives them. They are
#'   used only to skip centers that provably cannot be nearer (the bound
#'   allows for the rounding of the norms and of the distances), so with these
#'   norms the labels are those of the nearest center by the squared distance
#'   summed over the columns in order. Other values can change the labels.
#' @return A list with the new `centers` (`NaN` for a center that received no
#'   row), the `cluster` label of every row (`NA` for a row that has no
#'   center at a finite distance) and the `size` of every cluster. The
#'   arguments are not changed.
#' @examples
#' x <- matrix(c(0, 10), 2)
#' lloyd_pass(x, matrix(c(1, 9), 2))
#' @export
lloyd_pass <- function(x, centers, norms = row_norms(x)) {
  x <- as_block(x, "x", allow_missing = TRUE)
  centers <- as_centers(centers, ncol(x), allow_missing = TRUE)
  if (!is.numeric(norms) || length(norms) != nrow(x)) {
    stop("'norms' must be a numeric vector with one element per row of 'x'",
         call. = FALSE)
  }
  if (nrow(centers) == 0L && nrow(x) > 0L) {
    stop("'centers' must have at least one row", call. = FALSE)
  }
  res <- .native_lloyd(x, as.double(norms), centers)
  dimnames(res$centers) <- dimnames(centers)
  res
}

#' Within-cluster sums of squares of a block
#'
#' @param x A numeric matrix or a data frame of numeric columns.
#' @param centers A numeric matrix of centers with as many columns as `x`.
#' @param cluster The label of every row of `x`: whole numbers from 1 to
#'   `nrow(centers)`, or `NA` for a row that belongs to no cluster.
#' @return A new double vector: for each center, the sum of the squared
#'   distances of its rows to it.
#' @examples
#' x <- matrix(c(0, 2, 10, 0, 0, 10), 3)
#' within_ss(x, matrix(c(1, 10, 0, 10), 2), c(1, 1, 2))
#' @export
within_ss <- function(x, centers, cluster) {
  x <- as_block(x, "x", allow_missing = TRUE)
  centers <- as_centers(centers, ncol(x), allow_missing = TRUE)
  cluster <- as_labels(cluster, nrow(x), nrow(centers))
  .native_wss(x, centers, cluster)
}

# One pass over a block for the criteria (src/criteria.cpp): each
# cluster's sum of its rows' distances to its center (`dist`) and the sum of
# the rows' simplified silhouettes (`silhouette`), both added in row order,
# on `threads` threads with the same bits for any number. `x` and `centers`
# are double matrices and `cl` integer labels, as the store holds them.
# With row weights `w`, the sums of w times each row's distance and
# silhouette.
.driver_criteria <- function(x, centers, cl, threads, w = NULL) {
  .Call("driver_criteria", x, centers, cl, as.integer(threads), w,
        PACKAGE = "blockmeans")
}
