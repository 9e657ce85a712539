# The local store: blocks of rows held in this process, with the state a
# fit keeps per row (labels, bounds, the starts' distances). Every other
# store answers the same calls (store.R).

# The data as a list of double matrices with the same columns. `x` is one
# matrix or data frame, or a list of them (called `arg` in errors).
# `block_rows`, when given, splits a single matrix into consecutive blocks
# of that many rows. With `check = FALSE` the values are not checked here
# for being finite: the blocks then carry attribute "unchecked", each
# block's name for errors, for local_store(), which checks them from the
# row norms it computes anyway.
as_blocks <- function(x, block_rows = NULL, arg = "x", check = TRUE) {
  if (is.matrix(x) || is.data.frame(x) || is_vector_data(x)) {
    blocks <- list(as_block(x, arg, allow_missing = !check, hint = TRUE))
    if (!is.null(block_rows)) blocks <- split_rows(blocks[[1L]], block_rows)
    if (!check) attr(blocks, "unchecked") <- rep(arg, length(blocks))
    return(blocks)
  }
  if (!is.list(x) || is.object(x)) {
    .stop(sprintf("'%s' must be a numeric matrix, a data frame or a list of them", arg))
  }
  if (length(x) == 0L) .stop(sprintf("'%s' is an empty list: there are no blocks", arg))
  if (!is.null(block_rows)) {
    .stop("'block_rows' splits a single matrix; 'x' is already a list of blocks")
  }
  what <- sprintf("%s[[%d]]", arg, seq_along(x))
  blocks <- lapply(seq_along(x), function(b) {
    as_block(x[[b]], what[b], allow_missing = !check, hint = TRUE)
  })
  b <- seq_along(blocks)
  check_block_columns(lapply(blocks, block_shape),
                      sprintf("block %d of '%s'", b, arg), sprintf("block %d", b))
  if (!check) attr(blocks, "unchecked") <- what
  blocks
}

# Consecutive blocks of `rows` rows (the last one may be shorter).
split_rows <- function(x, rows) {
  ranges <- row_ranges(nrow(x), rows)
  if (length(ranges) == 1L) return(list(x))
  lapply(ranges, function(r) x[r, , drop = FALSE])
}

# Row numbers of consecutive blocks of `rows` rows (the last may be shorter).
row_ranges <- function(n, rows) {
  rows <- check_whole(rows, "'block_rows'")
  if (n <= rows) return(list(seq_len(n)))
  lapply(seq(1, n, by = rows), function(s) s:min(n, s + rows - 1))
}

# ---------------------------------------------------------------------------
# A block store holds the blocks, their row norms (computed once) and the
# current labels, and runs the per-block work the driver asks for. This one
# keeps everything in the calling process; the worker store (store_workers.R)
# answers the same calls with the blocks resident on worker processes.
#
# The contract of every store (this one, the source stores of store_stream.R and
# the worker store): a method returns a list with one element per block, in
# block order, or nothing (NULL, invisibly); the driver combines the
# elements itself (collect_passes(), bind_blocks(), unlist()), the same way
# wherever the blocks live. Only rows() (rows over all blocks, as a
# matrix), d2_pick() (one block) and close() address no block each. The
# native work on a block runs on `threads` threads, with the same results
# for any number of them.
#
# With `prune = TRUE` a pass keeps two distance bounds per row (u and lo,
# 16 bytes) beside the labels, for the centers of the last such pass
# (`bound_centers`), and skips the distances the bounds prove unneeded; the
# results are those of the plain pass. The labels and bounds vectors are
# updated in place by the native code, so they are never handed out while
# a pass may still write them: keep() hands them over to the kept labels,
# and a pass after it (without reset()) first takes copies.
#
# With row weights (set_weights(), one vector per block held beside the
# block), the passes, sums and starts are weighted (src/weighted.cpp): a
# pass also gives each cluster's `weight`, the sums of squares take w times
# each squared term, colsums() the weighted sums, and the starts' distances
# d2 count as w * d2. `weighted` says whether weights are set, `uniform`
# whether every row weighs the same (the starts then draw as without
# weights).
local_store <- function(blocks, threads = 1L) {
  threads <- check_threads(threads)
  unchecked <- attr(blocks, "unchecked")
  attr(blocks, "unchecked") <- NULL
  norms <- lapply(blocks, .driver_norms, threads = threads)
  # blocks from as_blocks(check = FALSE): a missing or infinite value makes
  # its row's norm so, and only then is the block looked at element by
  # element, for the error (a norm that overflows has finite elements).
  # Norms are not negative: the largest is finite when all are, and max()
  # reads them in about half the time of sum().
  for (b in seq_along(unchecked)) {
    nb <- norms[[b]]
    if (length(nb) && !is.finite(max(nb))) check_finite(blocks[[b]], unchecked[b])
  }
  sizes <- vapply(blocks, nrow, integer(1))
  # the labels of the last pass, one buffer per block that each pass
  # overwrites in place: they leave the store only through keep().
  # Made by the first pass after reset(), so that the buffers of the last
  # start are not still held beside new ones.
  unlabelled <- function() {
    lapply(sizes, function(n) .driver_fill(n, NA_integer_, threads))
  }
  labels <- NULL
  # keep() hands the buffers themselves to `kept`: a pass that would write
  # into them again (one without reset() first) takes copies
  labels_kept <- FALSE
  current_labels <- function() {
    if (is.null(labels)) labels <<- unlabelled()
    labels
  }
  pass_labels <- function() {
    if (labels_kept) {
      labels <<- lapply(labels, function(v) v + 0L)
      labels_kept <<- FALSE
    }
    current_labels()
  }
  bounds <- NULL
  bound_centers <- NULL
  kept <- NULL
  w <- NULL
  uniform_w <- TRUE
  d2 <- NULL
  near <- NULL
  cands <- NULL
  # the total sum of squares, once known, and the function that gives it
  # (totss_start())
  totss_value <- NULL
  totss_wait <- NULL
  forget_totss <- function() {
    totss_value <<- NULL
    totss_wait <<- NULL
  }
  # fit_store()'s sum on this thread: one block about its column means, more
  # about the column means of all (their colSums() over the total weight)
  serial_totss <- function() {
    if (length(blocks) == 1L) return(self$totss(NULL)[[1L]])
    total <- if (is.null(w)) sum(sizes) else sum(unlist(self$weight_totals()))
    sum(unlist(self$totss(colSums(bind_blocks(self$colsums())) / total)))
  }
  # k-means||'s uniforms of the next round, drawn beside an update, and
  # those of the last round once oversample() has used them: the next
  # round's are drawn into them (no second n doubles held)
  ahead <- NULL
  spent <- NULL
  add_candidates <- function(points, states = NULL) {
    # the first call (d2 NULL) has the native code make d2 and near, which
    # its team fills as it updates them (no serial fill beforehand)
    make <- is.null(d2)
    first <- if (make) 0L else nrow(cands)
    all <- unname(rbind(if (!make) cands, points))
    # every block in one call on one team: one element per block
    totals <- .native_seed_update_blocks(blocks, all, first, d2, near,
                                         threads, states,
                                         if (!is.null(states)) spent)
    if (!is.null(states)) spent <<- NULL
    cands <<- all
    if (make) {
      d2 <<- totals$d2
      near <<- totals$lab
    }
    if (!is.null(states)) ahead <<- totals$u
    if (make || !is.null(states)) totals <- totals$totals
    totals <- as.list(totals)
    if (is.null(w)) totals else lapply(seq_along(blocks), function(b) sum(w_d2(b)))
  }
  # the starts' distances with the rows' weights: w * d2 (each product
  # rounded on its own, so with weights 1 they are d2)
  w_d2 <- function(b) if (is.null(w)) d2[[b]] else w[[b]] * d2[[b]]
  # the centers the last combined pass returned for the labels as they are
  # now (NULL when anything else may have touched the labels since)
  continued <- NULL
  run_pass <- function(centers, previous, bounds, combine, continuing = FALSE) {
    labels <- pass_labels()
    if (is.null(w)) {
      # a pass from the centers that the last one gave for these labels: the
      # clusters no row enters or leaves keep them (the same bits as their
      # sums taken again)
      cont <- combine && continuing && !is.null(continued) &&
        identical(centers, continued)
      continued <<- NULL
      res <- .driver_blocks_pass(blocks, norms, centers, labels, threads,
                                 previous, bounds, combine, cont)
      if (combine) continued <<- res$centers
      res
    } else {
      .driver_blocks_wpass(blocks, norms, w, centers, labels, threads,
                           previous, bounds, combine)
    }
  }
  block_passes <- function(centers, prune, combine, continuing = FALSE) {
    if (!prune) {
      bound_centers <<- NULL
      return(run_pass(centers, NULL, NULL, combine, continuing))
    }
    # valid again only once every block has been through the pass, so that
    # an interrupted pass leaves no half-updated bounds in use
    previous <- bound_centers
    bound_centers <<- NULL
    if (is.null(bounds)) {
      bounds <<- lapply(sizes, function(n) .driver_fill(2 * n, 0, threads))
    }
    res <- run_pass(centers, previous, bounds, combine, continuing)
    bound_centers <<- centers
    res
  }
  self <- list(
    n = sizes,
    p = ncol(blocks[[1L]]),
    colnames = data_colnames(lapply(blocks, colnames)),
    threads = threads,
    block_rownames = function() lapply(blocks, rownames),
    reset = function() {
      labels <<- NULL
      labels_kept <<- FALSE
      bound_centers <<- NULL
      continued <<- NULL
      invisible(NULL)
    },
    # every block in one native call on one team of threads: a list per
    # block (the interface of every store)
    pass = function(centers, prune = FALSE) block_passes(centers, prune, FALSE),
    # the same pass with the blocks' means and counts combined natively,
    # as store_pass() combines them (the driver's per-iteration call);
    # continuing: `centers` are what the previous pass returned (lloyd_run()
    # after its first pass), so the clusters no row enters or leaves keep
    # them without their sums taken again
    pass_combined = function(centers, prune = FALSE, continuing = FALSE) {
      block_passes(centers, prune, TRUE, continuing)
    },
    wss = function(centers) {
      labels <- current_labels()
      if (is.null(w)) return(.driver_blocks_wss(blocks, centers, labels, threads))
      .driver_blocks_wwss(blocks, w, centers, labels, threads)
    },
    # about `center`, or about each block's own (weighted) column means
    # when NULL
    totss = function(center = NULL) {
      if (is.null(w)) return(lapply(blocks, block_totss, center = center))
      lapply(seq_along(blocks), function(b) {
        block_totss_weighted(blocks[[b]], w[[b]], center)
      })
    },
    colsums = function() {
      if (is.null(w)) return(lapply(blocks, .native_column_sums))
      lapply(seq_along(blocks), function(b) {
        .native_weighted_colsums(blocks[[b]], w[[b]])$sums
      })
    },
    # whether weights are set, and whether every row weighs the same
    weighted = function() !is.null(w),
    uniform = function() is.null(w) || uniform_w,
    # the rows' weights, a list of one vector per block in block order
    # (set_store_weights() has checked them), and whether they are all
    # equal; every call after this one is weighted
    set_weights = function(weights, uniform = FALSE) {
      w <<- weights
      uniform_w <<- uniform
      forget_totss()
      continued <<- NULL
      invisible(NULL)
    },
    # each block's total weight (its rows without weights)
    weight_totals = function() {
      if (is.null(w)) return(as.list(as.double(sizes)))
      lapply(w, sum)
    },
    # the row of block b at which the running sum of the weights exceeds r
    weight_pick = function(b, r) .native_weight_pick(w[[b]], r),
    # the sum of totss() that fit_store() takes (about the column means of
    # all the data, computed there too): a function that returns it. It
    # depends on the data and weights only, so it is computed once for the
    # store (every start and every fit on it, as elbow()'s, take the same);
    # with several threads on a thread of its own from this call on, while
    # the fit runs, and the function waits for it.
    totss_start = function() {
      if (is.null(totss_wait)) {
        if (threads < 2L) {
          totss_wait <<- function() {
            if (is.null(totss_value)) totss_value <<- serial_totss()
            totss_value
          }
        } else {
          h <- if (is.null(w)) .native_squares_start(blocks) else
            .native_wsquares_start(blocks, w)
          finish <- if (is.null(w)) .native_squares_finish else
            .native_wsquares_finish
          totss_wait <<- function() {
            if (is.null(totss_value)) totss_value <<- sum(finish(h))
            totss_value
          }
        }
      }
      totss_wait
    },
    rows = function(index) fetch_rows(blocks, index),
    # the starts (init.R): every row's squared distance to the nearest
    # candidate chosen so far and that candidate, both updated in place as
    # candidates are added (one by k-means++, many by k-means||)
    d2_clear = function() {
      held <- !is.null(d2)
      d2 <<- NULL
      near <<- NULL
      cands <<- NULL
      ahead <<- NULL
      spent <<- NULL
      # the distances, candidates and uniforms (up to 20 bytes a row) are
      # garbage now
      if (held) collect_young(sum(sizes))
      invisible(NULL)
    },
    d2_pick = function(b, r) .native_weight_pick(w_d2(b), r),
    # a whole k-means++ start after its first center, natively (init.R;
    # for rows without weights or of equal weights)
    kmeanspp = function(first, k) .native_kmeanspp(blocks, first, k, threads),
    # (`points`: a matrix of the new candidates, one row for k-means++,
    # many for k-means||)
    d2_add = function(points) add_candidates(points),
    # d2_add(), drawing beside it the uniforms of the next oversample()
    # with these `seeds` (k-means||, init.R)
    d2_add_ahead = function(points, seeds) {
      force(points)
      totals <- with_seed(seeds[1L], add_candidates(points, seed_states(seeds)))
      attr(ahead, "seeds") <<- seeds
      totals
    },
    # k-means||: the rows each block samples with its own seed, and each
    # block's count of rows nearest to every candidate
    oversample = function(seeds, scale) {
      u <- ahead
      ahead <<- NULL
      on.exit(spent <<- u)
      blocks_oversample(blocks, lapply(seq_along(blocks), w_d2), seeds, scale,
                        if (is.list(u) && identical(attr(u, "seeds"), seeds)) u)
    },
    nearest_counts = function(points) {
      m <- nrow(points)
      if (identical(unname(points), cands)) {
        if (is.null(w)) return(.native_seed_counts(near, m))
        return(lapply(seq_along(blocks), function(b) {
          weight_by_label(w[[b]], near[[b]] + 1L, m)
        }))
      }
      lapply(seq_along(blocks), function(b) {
        r <- nearest(blocks[[b]], norms[[b]], points, threads)
        if (is.null(w)) r$size else weight_by_label(w[[b]], r$cluster, m)
      })
    },
    keep = function() {
      # the buffers themselves (n integers not copied): the next start's
      # reset() leaves them to `kept`, and a pass before that copies them
      kept <<- current_labels()
      labels_kept <<- TRUE
      invisible(NULL)
    },
    kept_labels = function() kept,
    # elbow()'s criteria (elbow.R) for the kept labels and their centers
    criteria = function(centers) {
      lapply(seq_along(blocks), function(b) {
        .driver_criteria(blocks[[b]], centers, kept[[b]], threads, w[[b]])
      })
    },
    # the threads kept for the passes end with the store
    close = function() .driver_release(),
    # streaming (store_stream.R): the blocks' data is swapped in for a call and
    # dropped after it, while every other field of the store stays; the
    # methods reach the data through `blocks` and `norms` only (the norms
    # are computed unless given, as a stream's copy on disk holds them)
    set_data = function(data, data_norms = NULL) {
      blocks <<- data
      forget_totss()
      continued <<- NULL
      norms <<- if (!is.null(data_norms)) data_norms else
        if (!is.null(data)) lapply(data, .driver_norms, threads = threads)
      invisible(NULL)
    }
  )
  self
}

# The sums of squares of a block with row weights `w` about `center`, or
# about the block's weighted column means when NULL (colMeans()' bits with
# weights 1).
block_totss_weighted <- function(x, w, center = NULL) {
  if (is.null(center)) center <- .native_weighted_colsums(x, w, mean = TRUE)$sums
  .native_weighted_squares_about(x, w, center)
}

# The total weight of the rows of each label 1..m (`lab`, other labels
# skipped), each added in row order.
weight_by_label <- function(w, lab, m) {
  keep <- !is.na(lab) & lab >= 1L & lab <= m
  vapply(split(w[keep], factor(lab[keep], seq_len(m))), sum, numeric(1),
         USE.NAMES = FALSE)
}

# One pass of a block against `points` with a label vector of its own:
# the labels (`cluster`), means and sizes.
nearest <- function(x, norms, points, threads) {
  cl <- rep(NA_integer_, nrow(x))
  r <- .driver_pass(x, norms, points, cl, threads)
  r$cluster <- cl
  r
}

# Per-block pass results (a store's pass()) gathered into one list: means (a
# list), sizes (a blocks x k matrix), changed and unplaced (one number per
# block), and the rows that needed the distance to their own center
# (tightened) or all k distances (scanned), one number per block. The
# results are flattened once and taken apart by name, which with many
# blocks costs a fifth of taking each part from every block.
collect_passes <- function(res) {
  flat <- unlist(res, recursive = FALSE)
  part <- names(flat)
  numbers <- function(name) unlist(flat[part == name], use.names = FALSE)
  list(
    means = unname(flat[part == "centers"]),
    sizes = matrix(numbers("size"), length(res), byrow = TRUE),
    weights = if (any(part == "weight")) {
      matrix(numbers("weight"), length(res), byrow = TRUE)
    },
    changed = numbers("changed"),
    unplaced = numbers("unplaced"),
    tightened = numbers("tightened"),
    scanned = numbers("scanned")
  )
}

# One pass of `store` against `centers`, its blocks' results combined: the
# new centers (combine_means()), the total size, changed, tightened and
# scanned counts, and the unplaced rows of each block. A store in this
# process combines natively in the same call (pass_combined()); others
# return per-block results combined here.
store_pass <- function(store, centers, prune = FALSE, continuing = FALSE) {
  if (is.function(store$pass_combined)) {
    return(store$pass_combined(centers, prune, continuing = continuing))
  }
  r <- collect_passes(store$pass(centers, prune = prune))
  weighted <- !is.null(r$weights)
  list(centers = combine_means(r$means, if (weighted) r$weights else r$sizes,
                               centers),
       size = as.integer(colSums(r$sizes)),
       weight = if (weighted) Reduce(`+`, lapply(seq_len(nrow(r$weights)),
         function(b) r$weights[b, ]), 0),
       changed = sum(r$changed),
       unplaced = r$unplaced, tightened = sum(r$tightened),
       scanned = sum(r$scanned))
}

# Per-block vectors (a store's wss(), colsums(), nearest_counts()) as a
# matrix with one row per block.
bind_blocks <- function(res) do.call(rbind, res)

# The column names of the data: those of the first block that has names
# (`names`: each block's, NULL for none), or NULL.
data_colnames <- function(names) {
  for (nm in names) if (!is.null(nm)) return(nm)
  NULL
}

# Sum of squared distances of a block's rows to one center (by default the
# block's column means), with stats::kmeans()' bits for its total sum of
# squares: sum(scale(x, scale = FALSE)^2), without the copies of x.
block_totss <- function(x, center = NULL) {
  if (is.null(center)) center <- .native_column_sums(x, mean = TRUE)
  .native_squares_about(x, center)
}

# Squared distance of every row of `x` to `center`, summed over columns in
# order (the same whatever process computes it).
row_d2 <- function(x, center) {
  d <- numeric(nrow(x))
  for (c in seq_len(ncol(x))) {
    diff <- x[, c] - center[c]
    d <- d + diff * diff
  }
  d
}

# The first index whose running sum of weights exceeds r, or the last index
# with a positive weight when rounding leaves r at the very end.
pick_weighted <- function(w, r) {
  i <- which(cumsum(w) > r)
  if (length(i)) i[1L] else max(which(w > 0))
}

# Rows of the data by their numbers counted over all blocks in order.
fetch_rows <- function(blocks, index) {
  at <- locate_rows(vapply(blocks, nrow, integer(1)), index)
  b <- at$block
  local <- at$row
  out <- matrix(0, length(index), ncol(blocks[[1L]]))
  for (j in unique(b)) {
    sel <- which(b == j)
    out[sel, ] <- blocks[[j]][local[sel], , drop = FALSE]
  }
  out
}
