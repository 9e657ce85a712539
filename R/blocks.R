# Checking and converting blocks of rows, centers and labels.

.stop <- function(...) stop(..., call. = FALSE)

# A block as a double matrix. A double matrix is returned as it is (never
# copied: the routines only read it); integer or logical matrices and data
# frames of numeric columns are converted once.
as_block <- function(x, arg = "x", allow_missing = FALSE) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col),
                 logical(1))
    if (!all(ok)) {
      .stop(sprintf("'%s' has non-numeric columns: %s", arg,
                    paste(names(x)[!ok], collapse = ", ")))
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
  if (is.data.frame(centers)) centers <- as.matrix(centers)
  if (!is.matrix(centers) || !(is.numeric(centers) || is.logical(centers))) {
    .stop("'centers' must be a numeric matrix")
  }
  if (ncol(centers) != p) {
    .stop(sprintf("'centers' must have %d columns, as the data has, not %d",
                  p, ncol(centers)))
  }
  if (!is.double(centers)) storage.mode(centers) <- "double"
  if (!allow_missing && anyNA(centers)) {
    .stop("'centers' has missing values")
  }
  centers
}

# Labels as an integer vector of length `n` with values in 1..k or NA.
as_labels <- function(cluster, n, k) {
  if (!is.numeric(cluster) || length(cluster) != n) {
    .stop("'cluster' must be a numeric vector with one label per row of 'x'")
  }
  ok <- is.na(cluster) | (cluster >= 1 & cluster <= k & cluster == round(cluster))
  if (!all(ok)) {
    .stop(sprintf("'cluster' labels must be whole numbers from 1 to %d", k))
  }
  if (!is.integer(cluster)) cluster <- as.integer(cluster)
  cluster
}
