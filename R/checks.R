# Checks of the user's arguments and data: each returns the value in the
# form the rest of the package uses, or stops with an error that names the
# argument.

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0 ||
      tol >= 1) {
    .stop("'tol' must be a number from 0 to below 1")
  }
  as.double(tol)
}

check_positive <- function(value, arg) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value <= 0) {
    .stop(sprintf("'%s' must be a positive number", arg))
  }
  as.double(value)
}

# One of `choices`, matched as match.arg() matches (the whole vector, the
# default, gives the first), with an error that names the argument.
check_choice <- function(value, arg, choices) {
  if (identical(value, choices)) return(choices[1L])
  i <- if (is.character(value) && length(value) == 1L && !is.na(value)) {
    pmatch(value, choices)
  } else NA
  if (is.na(i)) {
    .stop(sprintf("'%s' must be one of %s", arg,
                  paste(sprintf('"%s"', choices), collapse = ", ")))
  }
  choices[i]
}

# stats::kmeans()' algorithm names: Lloyd's (also called Forgy's) is the one
# this package runs. The others move single rows between clusters one at a
# time, which blocks spread over processes cannot do exactly; for them the
# error points to stats::kmeans() rather than silently running another
# algorithm on some data and failing on the rest.
check_algorithm <- function(algorithm) {
  algorithm <- check_choice(algorithm, "algorithm",
                            c("Lloyd", "Forgy", "Hartigan-Wong", "MacQueen"))
  if (!algorithm %in% c("Lloyd", "Forgy")) {
    .stop(sprintf(paste("'algorithm = \"%s\"' is not available: blockmeans",
                        "runs Lloyd's algorithm only (\"Lloyd\" or \"Forgy\");",
                        "use stats::kmeans() for \"%s\""),
                  algorithm, algorithm))
  }
  algorithm
}

# The trace level, as stats::kmeans() takes it: FALSE or 0 for none, TRUE
# or 1 for progress, 2 or more for a report of every iteration.
check_trace <- function(trace) {
  if (!(is.logical(trace) || is.numeric(trace)) || length(trace) != 1L ||
      is.na(trace) || trace < 0) {
    .stop("'trace' must be TRUE, FALSE or a level of at least 0")
  }
  as.integer(trace)
}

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
    x <- frame_as_matrix(x)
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

# A data frame of numeric columns as the double matrix that as.matrix()
# and storage.mode "double" make of it. When every column is a plain
# double, integer or logical vector the columns are copied natively on
# threads (the same values and dimnames); other columns (classed, with
# dimensions or other attributes) take as.matrix().
frame_as_matrix <- function(x) {
  if (nrow(x) > 0L && length(x) > 0L && frame_columns_plain(x)) {
    m <- .driver_frame_matrix(x, default_threads())
    dimnames(m) <- list(if (.row_names_info(x) > 0L) row.names(x), names(x))
    return(m)
  }
  x <- as.matrix(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

frame_columns_plain <- function(x) {
  all(vapply(x, function(col) {
    typeof(col) %in% c("double", "integer", "logical") &&
      (is.null(a <- attributes(col)) || identical(names(a), "names"))
  }, logical(1)))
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

# Row weights as a double vector of `n` (the rows of the data): numeric,
# finite, non-negative and not all zero. A name (a column of data in
# files) is taken apart by the sources, never here.
check_weights <- function(weights, n) {
  if (is.character(weights) && length(weights) == 1L) {
    .stop(paste("'weights' names a column only for data in files; for data",
                "in memory give one weight per row"))
  }
  if (!is.numeric(weights) || is.object(weights) || !is.null(dim(weights))) {
    .stop("'weights' must be a numeric vector with one weight per row")
  }
  if (length(weights) != n) {
    .stop(sprintf("'weights' has %d elements but the data has %s",
                  length(weights), plural(n, "row")))
  }
  # one pass: the range is NA with any NA or NaN
  r <- if (n) range(weights) else c(0, 0)
  if (!all(is.finite(r))) .stop("'weights' must be finite: no NA, NaN or Inf")
  if (r[1L] < 0) .stop("'weights' must not be negative")
  if (r[2L] == 0) .stop("'weights' are all zero: no row would count")
  as.double(weights)
}

# Gives the store its rows' weights (checked against its rows), one vector
# per block, wherever the blocks are; nothing for `weights = NULL`.
#
# Weights from a column of data in files are the store's already: only
# whether they are all zero is seen here, over all blocks.
set_store_weights <- function(store, weights) {
  if (is.null(weights)) return(invisible(NULL))
  if (is.character(weights) && length(weights) == 1L && store_weighted(store)) {
    if (!(sum(unlist(store$weight_totals())) > 0)) {
      .stop("'weights' are all zero: no row would count")
    }
    return(invisible(NULL))
  }
  weights <- check_weights(weights, sum(store$n))
  uniform <- all(weights == weights[1L])
  n <- store$n
  per_block <- if (length(n) == 1L) list(weights) else
    unname(split(weights, rep.int(seq_along(n), n)))
  store$set_weights(per_block, uniform)
}
