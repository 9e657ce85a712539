# Checking and converting blocks of rows, centers and labels.

# The one rule for whole numbers (counts, sizes, labels): numbers, not
# missing, equal to their rounding, from `min` to `max`; one TRUE or FALSE
# per element.
is_whole <- function(x, min = -Inf, max = Inf) {
  if (!is.numeric(x)) return(rep(FALSE, length(x)))
  !is.na(x) & x == round(x) & x >= min & x <= max
}

# `value` as integers when it is a whole number from `min` to `max`
# (`several`: one or more of them; `na`: missing ones allowed), else an
# error naming it as `what` (such as "'iter.max'"): "from min to max" when
# `max` is given, else "of at least min" or, beyond R's integers, "of at
# most".
check_whole <- function(value, what, min = 1L, max = NULL, several = FALSE,
                        na = FALSE) {
  top <- if (is.null(max)) .Machine$integer.max else max
  sized <- if (several) length(value) >= 1L else length(value) == 1L
  v <- if (na && is.numeric(value)) value[!is.na(value)] else value
  if (sized && all(is_whole(v, min, top))) return(as.integer(value))
  noun <- if (several) "whole numbers" else "a whole number"
  if (!is.null(max)) .stop(sprintf("%s must be %s from %d to %d", what, noun, min, max))
  if (sized && all(is_whole(v, min))) {
    .stop(sprintf("%s must be %s of at most %d%s", what, noun, top,
                  if (several) "" else sprintf(", not %s", format(value))))
  }
  .stop(sprintf("%s must be %s of at least %d", what, noun, min))
}

# A block as a double matrix. A double matrix is returned as it is (never
# copied: the routines only read it); integer or logical matrices and data
# frames of numeric columns are converted once, as are time series and
# integer64 values (data_matrix()). `hint` adds to the error about
# non-numeric columns that `columns =` chooses the ones to use (for callers
# that take it).
as_block <- function(x, arg = "x", allow_missing = FALSE, hint = FALSE) {
  x <- data_matrix(x, arg)
  if (is.data.frame(x)) {
    x <- int64_columns(x, arg)
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col),
                 logical(1))
    if (!all(ok)) {
      .stop(sprintf("'%s' has non-numeric columns: %s%s", arg,
                    paste(names(x)[!ok], collapse = ", "),
                    if (!hint) "" else if (!any(ok)) "; choose numeric ones with columns ="
                    else sprintf("; choose the numeric ones with columns =, e.g. columns = c(%s)",
                                 paste(sprintf('"%s"', names(x)[ok]), collapse = ", "))))
    }
    x <- as.matrix(x)
    if (!is.double(x)) storage.mode(x) <- "double"
  } else if (is.matrix(x)) {
    if (!(is.numeric(x) || is.logical(x))) {
      .stop(sprintf("'%s' must be a numeric matrix or data frame", arg))
    }
    if (!is.double(x)) storage.mode(x) <- "double"
  } else {
    .stop(sprintf("'%s' must be a numeric matrix or data frame", arg))
  }
  if (!allow_missing) check_finite(x, arg)
  x
}

# A plain numeric vector, which is data of one column (as in
# stats::kmeans(); its names name the rows), also a time series or an
# integer64 vector.
is_vector_data <- function(x) {
  (is.numeric(x) || is.logical(x)) && is.null(dim(x)) &&
    (!is.object(x) || stats::is.ts(x) || is_integer64(x))
}

# `x` with a vector as a matrix of one column, a time series as the plain
# matrix stats::kmeans() makes of it (as.matrix(): a single series loses
# its attributes, several keep their column names) and integer64 values as
# doubles; anything else as it is.
data_matrix <- function(x, arg = "x") {
  if (is_integer64(x)) {
    v <- int64_as_double(x, sprintf("'%s'", arg))
    x <- if (is.null(dim(x))) {
      matrix(v, dimnames = if (!is.null(names(x))) list(names(x), NULL))
    } else {
      structure(v, dim = dim(x), dimnames = dimnames(x))
    }
  }
  if (stats::is.ts(x)) {
    return(matrix(as.vector(x), NROW(x),
                  dimnames = if (is.matrix(x) && !is.null(colnames(x))) list(NULL, colnames(x))))
  }
  if (is_vector_data(x)) x <- as.matrix(x)
  x
}

is_integer64 <- function(x) inherits(x, "integer64")

# A data frame with its integer64 columns as doubles.
int64_columns <- function(df, arg) {
  for (j in which(vapply(df, is_integer64, logical(1)))) {
    name <- if (is.null(names(df)) || !nzchar(names(df)[j])) j else names(df)[j]
    df[[j]] <- int64_as_double(df[[j]], sprintf("'%s' column %s", arg, name))
  }
  df
}

# The values of a bit64 integer64 vector (64-bit integers kept in the bits
# of doubles) as doubles, read from their bits so that it works whether
# bit64 is loaded or not: a missing value stays missing, and a value a
# double cannot hold exactly stops with an error naming `what` and the row.
int64_as_double <- function(x, what) {
  bits <- unclass(x)
  attributes(bits) <- NULL
  n <- length(bits)
  if (!n) return(numeric(0))
  words <- readBin(writeBin(bits, raw()), "integer", n = 2L * n, size = 4L)
  # R reads the word 0x80000000 as NA
  words <- as.double(words)
  words[is.na(words)] <- -2^31
  odd <- seq.int(1L, 2L * n, by = 2L)
  lo <- if (.Platform$endian == "little") words[odd] else words[odd + 1L]
  hi <- if (.Platform$endian == "little") words[odd + 1L] else words[odd]
  lo <- lo + (lo < 0) * 2^32
  v <- hi * 2^32 + lo
  # the sum is exact exactly when it splits back into the same words
  back_hi <- floor(v / 2^32)
  inexact <- which(back_hi != hi | v - back_hi * 2^32 != lo)
  missing <- hi == -2^31 & lo == 0
  inexact <- setdiff(inexact, which(missing))
  if (length(inexact)) {
    .stop(sprintf("%s, row %d: an integer64 value that a double cannot hold exactly",
                  what, inexact[1L]))
  }
  v[missing] <- NA_real_
  v
}

# Stops with the first column of `x` that holds a missing or infinite value.
check_finite <- function(x, arg) {
  bad <- which(!is.finite(colSums(x)))
  if (length(bad) > 0L) {
    bad <- bad[!vapply(bad, function(c) all(is.finite(x[, c])), logical(1))]
  }
  if (length(bad) > 0L) {
    col <- colnames(x)[bad[1L]]
    if (is.null(col) || !nzchar(col)) col <- bad[1L]
    .stop(sprintf("'%s' has missing or infinite values in column %s",
                  arg, col))
  }
  invisible(x)
}

# A center matrix with `p` columns, as a double matrix.
as_centers <- function(centers, p, allow_missing = FALSE) {
  if (is_integer64(centers)) centers <- data_matrix(centers, "centers")
  if (is.data.frame(centers)) centers <- as.matrix(int64_columns(centers, "centers"))
  if (!is.matrix(centers) || !(is.numeric(centers) || is.logical(centers))) {
    .stop("'centers' must be a numeric matrix")
  }
  if (ncol(centers) != p) {
    .stop(sprintf("'centers' must have %s, as the data has, not %d",
                  plural(p, "column"), ncol(centers)))
  }
  if (!is.double(centers)) storage.mode(centers) <- "double"
  if (!allow_missing && anyNA(centers)) {
    .stop("'centers' has missing values")
  }
  if (!allow_missing && any(is.infinite(centers))) {
    .stop("'centers' has infinite values")
  }
  centers
}

# Labels as an integer vector of length `n` with values in 1..k or NA.
as_labels <- function(cluster, n, k) {
  if (!is.numeric(cluster) || length(cluster) != n) {
    .stop("'cluster' must be a numeric vector with one label per row of 'x'")
  }
  if (!length(cluster)) return(integer(0))
  check_whole(cluster, "'cluster' labels", max = k, several = TRUE, na = TRUE)
}

# The one rule for the columns of blocks, the same for a list, for files and
# for new data against a fit: every block has as many columns as the first,
# and where two blocks both have column names they are the same; a block
# without names is taken beside named ones. `shapes` holds each block's
# `ncol` and `colnames` (block_shape()); an error names block b as `what[b]`
# and the block it is compared with as `than[]`. Returns the column names
# of the data: the first named block's, or NULL.
check_block_columns <- function(shapes, what, than = what) {
  p <- shapes[[1L]]$ncol
  named <- 0L
  for (b in seq_along(shapes)) {
    s <- shapes[[b]]
    if (s$ncol != p) {
      .stop(sprintf("%s has %d columns, %s has %d", what[b], s$ncol, than[1L], p))
    }
    if (is.null(s$colnames)) next
    if (!named) {
      named <- b
    } else if (!identical(s$colnames, shapes[[named]]$colnames)) {
      .stop(sprintf("%s has other column names than %s", what[b], than[named]))
    }
  }
  if (named) shapes[[named]]$colnames
}

block_shape <- function(x) list(nrow = nrow(x), ncol = ncol(x), colnames = colnames(x))

# The column rule between the data (with `p` columns and the names `names`,
# called `what` in errors) and the columns of a fit's `centers`.
check_fitted_columns <- function(p, names, centers, what) {
  check_block_columns(
    list(list(ncol = ncol(centers), colnames = colnames(centers)),
         list(ncol = p, colnames = names)),
    c("the fitted data", what), c("the data the model was fitted on", what))
  invisible()
}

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
# keeps everything in the calling process; the worker store (worker_store.R)
# answers the same calls with the blocks resident on worker processes.
#
# The contract of every store (this one, the source stores of stream.R and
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
# updated in place by the native code, so they are never handed out:
# keep() takes a copy.
local_store <- function(blocks, threads = 1L) {
  threads <- check_threads(threads)
  unchecked <- attr(blocks, "unchecked")
  attr(blocks, "unchecked") <- NULL
  norms <- lapply(blocks, .driver_norms, threads = threads)
  # blocks from as_blocks(check = FALSE): a missing or infinite value makes
  # its row's norm so, and only then is the block looked at element by
  # element, for the error (a norm that overflows has finite elements)
  for (b in seq_along(unchecked)) {
    if (!is.finite(sum(norms[[b]]))) check_finite(blocks[[b]], unchecked[b])
  }
  sizes <- vapply(blocks, nrow, integer(1))
  # the labels of the last pass, one buffer per block that each pass
  # overwrites in place: they never leave the store (keep() copies them)
  unlabelled <- function() lapply(sizes, function(n) rep(NA_integer_, n))
  labels <- unlabelled()
  bounds <- NULL
  bound_centers <- NULL
  kept <- NULL
  d2 <- NULL
  near <- NULL
  cands <- NULL
  add_candidates <- function(points) {
    if (is.null(d2)) {
      d2 <<- lapply(sizes, function(n) rep(Inf, n))
      near <<- lapply(sizes, function(n) rep(-1L, n))
    }
    first <- if (is.null(cands)) 0L else nrow(cands)
    cands <<- unname(rbind(cands, points))
    # every block in one call on one team: one element per block
    as.list(.native_seed_update_blocks(blocks, cands, first, d2, near, threads))
  }
  block_passes <- function(centers, prune, combine) {
    if (!prune) {
      bound_centers <<- NULL
      return(.driver_blocks_pass(blocks, norms, centers, labels, threads,
                                 combine = combine))
    }
    # valid again only once every block has been through the pass, so that
    # an interrupted pass leaves no half-updated bounds in use
    previous <- bound_centers
    bound_centers <<- NULL
    if (is.null(bounds)) bounds <<- lapply(sizes, function(n) numeric(2L * n))
    res <- .driver_blocks_pass(blocks, norms, centers, labels, threads,
                               previous, bounds, combine)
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
      labels <<- unlabelled()
      bound_centers <<- NULL
      invisible(NULL)
    },
    # every block in one native call on one team of threads: a list per
    # block (the interface of every store)
    pass = function(centers, prune = FALSE) block_passes(centers, prune, FALSE),
    # the same pass with the blocks' means and counts combined natively,
    # as store_pass() combines them (the driver's per-iteration call)
    pass_combined = function(centers, prune = FALSE) {
      block_passes(centers, prune, TRUE)
    },
    wss = function(centers) .driver_blocks_wss(blocks, centers, labels, threads),
    # about `center`, or about each block's own column means when NULL
    totss = function(center = NULL) lapply(blocks, block_totss, center = center),
    colsums = function() lapply(blocks, colSums),
    # the sum of totss() that fit_store() takes (about the column means of
    # all the data, computed there too) on a thread of its own while the
    # fit runs, with several threads: a function that waits for it and
    # returns it (NULL on one thread)
    totss_start = function() {
      if (threads < 2L) return(NULL)
      h <- .native_squares_start(blocks)
      function() sum(.native_squares_finish(h))
    },
    rows = function(index) fetch_rows(blocks, index),
    # the starts (init.R): every row's squared distance to the nearest
    # candidate chosen so far and that candidate, both updated in place as
    # candidates are added (one by k-means++, many by k-means||)
    d2_update = function(center) add_candidates(matrix(center, 1L)),
    d2_clear = function() {
      d2 <<- NULL
      near <<- NULL
      cands <<- NULL
      invisible(NULL)
    },
    d2_pick = function(b, r) .native_weight_pick(d2[[b]], r),
    # k-means||: the distances to many new candidates at once, the rows each
    # block samples with its own seed, and each block's count of rows
    # nearest to every candidate
    d2_add = function(points) add_candidates(points),
    oversample = function(seeds, scale) {
      lapply(seq_along(blocks), function(b) {
        block_oversample(blocks[[b]], d2[[b]], seeds[b], scale)
      })
    },
    nearest_counts = function(points) {
      if (identical(unname(points), cands)) {
        return(lapply(near, function(l) tabulate(l + 1L, nrow(cands))))
      }
      lapply(seq_along(blocks), function(b) {
        nearest(blocks[[b]], norms[[b]], points, threads)$size
      })
    },
    keep = function() {
      # copies: the buffers are overwritten by the next pass
      kept <<- lapply(labels, function(v) v + 0L)
      invisible(NULL)
    },
    labels = function() kept,
    # elbow()'s criteria (elbow.R) for the kept labels and their centers
    criteria = function(centers) {
      lapply(seq_along(blocks), function(b) {
        .driver_criteria(blocks[[b]], centers, kept[[b]], threads)
      })
    },
    close = function() invisible(NULL),
    # streaming (stream.R): the blocks' data is swapped in for a call and
    # dropped after it, while every other field of the store stays; the
    # methods reach the data through `blocks` and `norms` only (the norms
    # are computed unless given, as a stream's copy on disk holds them)
    set_data = function(data, data_norms = NULL) {
      blocks <<- data
      norms <<- if (!is.null(data_norms)) data_norms else
        if (!is.null(data)) lapply(data, .driver_norms, threads = threads)
      invisible(NULL)
    }
  )
  self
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
store_pass <- function(store, centers, prune = FALSE) {
  if (is.function(store$pass_combined)) return(store$pass_combined(centers, prune))
  r <- collect_passes(store$pass(centers, prune = prune))
  list(centers = combine_means(r$means, r$sizes, centers),
       size = as.integer(colSums(r$sizes)), changed = sum(r$changed),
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
  if (is.null(center)) center <- colMeans(x)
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
  ends <- cumsum(vapply(blocks, nrow, integer(1)))
  b <- findInterval(index - 1, ends) + 1L
  local <- index - c(0L, ends)[b]
  out <- matrix(0, length(index), ncol(blocks[[1L]]))
  for (j in unique(b)) {
    sel <- which(b == j)
    out[sel, ] <- blocks[[j]][local[sel], , drop = FALSE]
  }
  out
}
