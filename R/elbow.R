#' Total within-cluster sum of squares for a range of k
#'
#' Fits [blockmeans()] for every number of clusters in `k` and returns the
#' total within-cluster sum of squares of each fit, to choose k by the
#' "elbow" of the curve. The data is prepared once for all fits: the blocks
#' are checked and converted once, their row norms computed once, and with
#' `workers` the blocks are sent (or read) once and stay resident on the
#' workers for every k.
#'
#' The fits draw from R's random number stream in the order of `k`, so
#' `set.seed(s); elbow(x, k)` gives the same sums as calling
#' `blockmeans(x, k[i])` for each `i` in turn after `set.seed(s)`.
#'
#' @inheritParams blockmeans
#' @param k The numbers of clusters to fit: whole numbers of at least 1.
#' @param trace If `TRUE`, report progress: a progress bar over the values of
#'   `k` in an interactive session where the cli package is installed,
#'   otherwise a message for every k followed by the messages of its
#'   iterations.
#' @param ... Passed on to where the data is stored: `workers` and
#'   `block_rows`, as in [blockmeans()].
#' @return A data frame of class `c("blockmeans_elbow", "data.frame")` with
#'   one row per value of `k`: `k` and `tot.withinss`. Its `plot()` method
#'   draws the curve.
#' @seealso [blockmeans()], [plot.blockmeans_elbow()]
#' @examples
#' set.seed(1)
#' e <- elbow(iris[1:4], k = 1:6, nstart = 3)
#' e
#' plot(e)
#' @export
elbow <- function(x, k = 1:10, iter.max = 10L, nstart = 1L,
                  init = c("k-means++", "random", "k-means||"),
                  trace = FALSE, ...) {
  init <- match.arg(init)
  iter.max <- check_count(iter.max, "iter.max")
  nstart <- check_count(nstart, "nstart")
  if (!is.numeric(k) || length(k) == 0L || anyNA(k) || any(k < 1) ||
      any(k != round(k))) {
    .stop("'k' must be whole numbers of at least 1")
  }
  k <- as.integer(k)
  with_store(x, function(store) {
    progress <- elbow_progress(trace, k)
    tot <- numeric(length(k))
    for (i in seq_along(k)) {
      progress$step(i)
      fit <- withCallingHandlers(
        fit_store(store, k[i], iter.max, nstart, init, progress$fit_trace),
        error = function(e) .stop(sprintf("k = %d: %s", k[i], conditionMessage(e))),
        warning = function(w) {
          warning(sprintf("k = %d: %s", k[i], conditionMessage(w)), call. = FALSE)
          invokeRestart("muffleWarning")
        })
      tot[i] <- fit$tot.withinss
    }
    progress$done()
    structure(data.frame(k = k, tot.withinss = tot),
              class = c("blockmeans_elbow", "data.frame"))
  }, ...)
}

#' Plot the elbow curve
#'
#' Draws the total within-cluster sum of squares against the number of
#' clusters.
#'
#' @param x A result of [elbow()].
#' @param y Not used.
#' @param main,xlab,ylab The title and axis labels.
#' @param ... Graphical parameters passed to [graphics::plot.default()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' plot(elbow(faithful, k = 1:8))
#' @export
plot.blockmeans_elbow <- function(x, y, main = "Elbow curve",
                                  xlab = "number of clusters k",
                                  ylab = "total within-cluster sum of squares",
                                  ...) {
  o <- order(x$k)
  # large sums in thousands, millions, ... so the axis reads without exponents
  unit <- sum_unit(max(x$tot.withinss))
  if (missing(ylab) && nzchar(unit$name)) {
    ylab <- sprintf("%s (%s)", ylab, unit$name)
  }
  graphics::plot(x$k[o], x$tot.withinss[o] / unit$size, type = "b", pch = 19,
                 xaxt = "n", main = main, xlab = xlab, ylab = ylab, ...)
  graphics::axis(1, at = x$k)
  invisible(x)
}

sum_unit <- function(top) {
  units <- c(thousands = 1e3, millions = 1e6, billions = 1e9, trillions = 1e12)
  fit <- units[top >= 10 * units]
  if (!length(fit) || !is.finite(top)) return(list(name = "", size = 1))
  list(name = names(fit)[length(fit)], size = fit[[length(fit)]])
}
