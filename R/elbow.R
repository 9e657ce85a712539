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
#' @param nstart The number of random starts for every k; the start with the
#'   smallest total within-cluster sum of squares is kept. The default of 10
#'   gives curves that fall steadily with k: over 20 seeds on six data sets
#'   (R's faithful, iris, quakes, swiss, scaled USArrests and a mixture of 5
#'   clusters) the median excess over the best sum found was at most 9% for
#'   every k, and 1 curve in 20 or fewer rose somewhere; with one start the
#'   excess reached 46% and up to 3 curves in 4 rose.
#' @param trace The level of reports, as in [blockmeans()]: at 1, a progress
#'   bar over the values of `k` in an interactive session where the cli
#'   package is installed, otherwise a message for every k followed by the
#'   fit's message for each start; at 2 or more, messages for every
#'   iteration too.
#' @param algorithm,tol,init_rounds,init_oversample As in [blockmeans()],
#'   for every k.
#' @param workers,block_rows,columns,resident,threads,spill Where and how
#'   the data is held, as in [blockmeans()]: once for all values of `k`.
#' @return A data frame of class `c("blockmeans_elbow", "data.frame")` with
#'   one row per value of `k`: `k`, `tot.withinss`, `iter` (the passes the
#'   kept start ran) and `converged` (`FALSE` when that start stopped at
#'   `iter.max`). A k for which the data has too few distinct rows is not
#'   fitted: its `tot.withinss`, `iter` and `converged` are `NA`, with a
#'   warning, and the other values of k stand. Its `print()` method names
#'   the k that did not converge or were not fitted, and its `plot()` method
#'   draws the curve.
#' @seealso [blockmeans()], [plot.blockmeans_elbow()]
#' @examples
#' set.seed(1)
#' e <- elbow(iris[1:4], k = 1:6, nstart = 3)
#' e
#' plot(e)
#' @export
elbow <- function(x, k = 1:10, iter.max = 10L, nstart = 10L,
                  init = c("k-means++", "random", "k-means||"),
                  trace = FALSE,
                  algorithm = c("Lloyd", "Forgy", "Hartigan-Wong", "MacQueen"),
                  workers = NULL, block_rows = NULL, columns = NULL,
                  resident = TRUE, threads = NULL, tol = 0,
                  init_rounds = 2L, init_oversample = 2, spill = NULL) {
  check_algorithm(algorithm)
  init <- check_choice(init, "init", eval(formals()$init))
  trace <- check_trace(trace)
  iter.max <- check_whole(iter.max, "'iter.max'")
  nstart <- check_whole(nstart, "'nstart'")
  k <- check_whole(k, "'k'", several = TRUE)
  tol <- check_tol(tol)
  seeding <- list(rounds = check_whole(init_rounds, "'init_rounds'"),
                  oversample = check_positive(init_oversample, "init_oversample"))
  with_store(x, function(store) {
    progress <- elbow_progress(trace, k)
    tot <- rep(NA_real_, length(k))
    iter <- rep(NA_integer_, length(k))
    converged <- rep(NA, length(k))
    for (i in seq_along(k)) {
      progress$step(i)
      fit <- tryCatch(
        withCallingHandlers(
          fit_store(store, k[i], iter.max, nstart, init, progress$fit_trace,
                    tol = tol, seeding = seeding),
          error = function(e) {
            if (!inherits(e, "blockmeans_too_many_centers")) {
              resignal(e, sprintf("k = %d: ", k[i]))
            }
          },
          warning = function(w) {
            resignal(w, sprintf("k = %d: ", k[i]))
            invokeRestart("muffleWarning")
          }),
        # too few distinct rows for this k: its sum is missing, the other
        # values of k stand
        blockmeans_too_many_centers = function(e) {
          warning(sprintf("k = %d: %s; its sum is NA", k[i], conditionMessage(e)),
                  call. = FALSE)
          NULL
        })
      if (is.null(fit)) next
      tot[i] <- fit$tot.withinss
      converged[i] <- !identical(fit$ifault, 2L)
      iter[i] <- if (converged[i]) fit$iter else fit$iter - 1L
    }
    progress$done()
    structure(data.frame(k = k, tot.withinss = tot, iter = iter,
                         converged = converged),
              iter.max = iter.max, nstart = nstart,
              class = c("blockmeans_elbow", "data.frame"))
  }, workers = workers, block_rows = block_rows, columns = columns,
  resident = resident, threads = threads, spill = spill)
}

#' @rdname plot.blockmeans_elbow
#' @export
print.blockmeans_elbow <- function(x, ...) {
  print(as.data.frame(unclass_elbow(x)), row.names = FALSE, ...)
  stuck <- x$k[!is.na(x$converged) & !x$converged]
  if (length(stuck)) {
    cat(sprintf("k = %s: did not converge in %s (raise iter.max)\n",
                paste(stuck, collapse = ", "),
                plural(max(x$iter[x$k %in% stuck]), "iteration")))
  }
  failed <- x$k[is.na(x$tot.withinss)]
  if (length(failed)) {
    cat(sprintf("k = %s: not fitted (more clusters than distinct rows)\n",
                paste(failed, collapse = ", ")))
  }
  invisible(x)
}

unclass_elbow <- function(x) {
  structure(x, class = "data.frame", iter.max = NULL, nstart = NULL)
}

#' Plot and print the elbow curve
#'
#' `plot()` draws the total within-cluster sum of squares against the number
#' of clusters. A k whose kept start did not converge is drawn as an open
#' circle, and a legend says so; a k that could not be fitted leaves a gap
#' and is named in the legend. `print()` prints the table and names those k.
#'
#' @param x A result of [elbow()].
#' @param y Not used.
#' @param main,xlab,ylab The title and axis labels.
#' @param ... `plot()`: graphical parameters passed to
#'   [graphics::plot.default()]; `print()`: passed to [print.data.frame()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' e <- elbow(faithful, k = 1:8)
#' e
#' plot(e)
#' @export
plot.blockmeans_elbow <- function(x, y, main = "Elbow curve",
                                  xlab = "number of clusters k",
                                  ylab = "total within-cluster sum of squares",
                                  ...) {
  fitted <- !is.na(x$tot.withinss)
  if (!any(fitted)) .stop("no value of k was fitted: there is no curve to draw")
  o <- order(x$k)
  # large sums in thousands, millions, ... so the axis reads without exponents
  unit <- sum_unit(max(x$tot.withinss, na.rm = TRUE))
  if (missing(ylab) && nzchar(unit$name)) {
    ylab <- sprintf("%s (%s)", ylab, unit$name)
  }
  stuck <- fitted & !x$converged
  graphics::plot(x$k[o], x$tot.withinss[o] / unit$size, type = "b",
                 pch = ifelse(stuck[o], 1, 19), cex = ifelse(stuck[o], 1.6, 1),
                 xaxt = "n", main = main, xlab = xlab, ylab = ylab, ...)
  graphics::axis(1, at = x$k)
  keys <- c(if (any(stuck)) sprintf("did not converge: k = %s",
                                    paste(x$k[stuck], collapse = ", ")),
            if (any(!fitted)) sprintf("not fitted: k = %s",
                                      paste(x$k[!fitted], collapse = ", ")))
  if (length(keys)) {
    graphics::legend("topright", legend = keys, bty = "n",
                     pch = c(if (any(stuck)) 1, if (any(!fitted)) NA),
                     pt.cex = 1.6)
  }
  invisible(x)
}

sum_unit <- function(top) {
  units <- c(thousands = 1e3, millions = 1e6, billions = 1e9, trillions = 1e12)
  fit <- units[top >= 10 * units]
  if (!length(fit) || !is.finite(top)) return(list(name = "", size = 1))
  list(name = names(fit)[length(fit)], size = fit[[length(fit)]])
}
