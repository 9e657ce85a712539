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
#' Besides the within-cluster sum of squares, `criteria` adds indices that
#' judge each fit without the n x n matrix of distances between rows, so
#' they scale to data of any size (for a fit with labels `l` and centers
#' `c`, over its N rows and the K clusters that have rows):
#' * `"calinski_harabasz"`: (B / (K - 1)) / (W / (N - K)), with B the
#'   between-cluster and W the within-cluster sum of squares of the fit
#'   (its `betweenss` and `tot.withinss`): higher is better. No extra pass
#'   over the data.
#' * `"davies_bouldin"`: the mean over the clusters i of the largest
#'   (S_i + S_j) / ||c_i - c_j|| over the other clusters j, with S_i the
#'   mean distance of cluster i's rows to c_i: lower is better.
#' * `"silhouette"`: the mean over the rows of the simplified silhouette
#'   (b - a) / max(a, b), with a the row's distance to its own center and b
#'   to the nearest other center (the one of an empty cluster included): from
#'   -1 to 1, higher is better. A row gets 0 when a = b (also when both are
#'   0), and when there is no other center (k = 1). It is the silhouette of
#'   `cluster::silhouette()` with distances to centers in place of mean
#'   distances to rows, which needs no distance matrix.
#'
#' Both `"davies_bouldin"` and `"silhouette"` take one more pass over the
#' data per k (the two together, one), on the kept fit; with fewer than two
#' clusters that have rows, `"calinski_harabasz"` and `"davies_bouldin"`
#' are `NA` (`"calinski_harabasz"` also when there are as many clusters as
#' rows). The sums of that pass are added row by row in row order within
#' each block, then block by block in block order: like the fits, they are
#' the same for any number of threads or workers.
#'
#' With `weights` w, every row counts as if it were repeated w times (for
#' whole weights the criteria are those of the data with its rows
#' repeated): N is the total weight, B and W the fit's weighted sums of
#' squares, S_i the weighted mean distance sum(w a) / sum(w) over cluster
#' i's rows, the silhouette the weighted mean sum(w s) / sum(w) over all
#' rows (each product rounded on its own and added in row order), and K
#' counts the clusters of positive weight.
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
#' @param weights Row weights, as in [blockmeans()], for every k and its
#'   criteria (see Details).
#' @param criteria The criteria to compute for every k, any of
#'   `"tot.withinss"` (always computed), `"calinski_harabasz"`,
#'   `"davies_bouldin"` and `"silhouette"` (see Details), or `"all"`; names
#'   may be abbreviated.
#' @return A data frame of class `c("blockmeans_elbow", "data.frame")` with
#'   one row per value of `k`: `k`, `tot.withinss`, a column for each other
#'   criterion asked for, `iter` (the passes the kept start ran) and
#'   `converged` (`FALSE` when that start stopped at `iter.max`). A k for
#'   which the data has too few distinct rows is not fitted: its values are
#'   `NA`, with a warning, and the other values of k stand. Its `print()`
#'   method names the k that did not converge or were not fitted, and with
#'   criteria besides `"tot.withinss"` the k each criterion prefers; its
#'   `plot()` method draws the curve of every criterion.
#' @seealso [blockmeans()], [plot.blockmeans_elbow()]
#' @examples
#' set.seed(1)
#' e <- elbow(iris[1:4], k = 1:6, nstart = 3)
#' e
#' plot(e)
#' # all criteria: one more pass over the data per k
#' e <- elbow(scale(iris[1:4]), k = 2:6, nstart = 3, criteria = "all")
#' e
#' plot(e)
#' @export
elbow <- function(x, k = 1:10, iter.max = 10L, nstart = 10L,
                  init = c("k-means++", "random", "k-means||"),
                  trace = FALSE,
                  algorithm = c("Lloyd", "Forgy", "Hartigan-Wong", "MacQueen"),
                  workers = NULL, block_rows = NULL, columns = NULL,
                  resident = TRUE, threads = NULL, tol = 0,
                  init_rounds = 2L, init_oversample = 2, spill = NULL,
                  criteria = "tot.withinss", weights = NULL) {
  check_algorithm(algorithm)
  init <- check_choice(init, "init", eval(formals()$init))
  trace <- check_trace(trace)
  iter.max <- check_whole(iter.max, "'iter.max'")
  nstart <- check_whole(nstart, "'nstart'")
  k <- check_whole(k, "'k'", several = TRUE)
  tol <- check_tol(tol)
  seeding <- list(rounds = check_whole(init_rounds, "'init_rounds'"),
                  oversample = check_positive(init_oversample, "init_oversample"))
  criteria <- check_criteria(criteria)
  extra <- setdiff(criteria, "tot.withinss")
  # the criteria that need a pass over the data of their own
  pass <- any(c("davies_bouldin", "silhouette") %in% criteria)
  with_store(x, function(store) {
    set_store_weights(store, weights)
    progress <- elbow_progress(trace, k)
    tot <- rep(NA_real_, length(k))
    values <- matrix(NA_real_, length(k), length(extra),
                     dimnames = list(NULL, extra))
    iter <- rep(NA_integer_, length(k))
    converged <- rep(NA, length(k))
    for (i in seq_along(k)) {
      progress$step(i)
      fit <- tryCatch(
        withCallingHandlers({
          fit <- fit_store(store, k[i], iter.max, nstart, init,
                           progress$fit_trace, tol = tol, seeding = seeding)
          fit$criteria <- fit_criteria(
            fit, if (pass) store$criteria(unname(fit$centers)),
            if (store_weighted(store)) sum(unlist(store$weight_totals()))
            else sum(store$n))
          fit
        },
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
      values[i, ] <- unlist(fit$criteria[extra])
      converged[i] <- !identical(fit$ifault, 2L)
      iter[i] <- if (converged[i]) fit$iter else fit$iter - 1L
    }
    progress$done()
    structure(data.frame(k = k, tot.withinss = tot, values, iter = iter,
                         converged = converged),
              iter.max = iter.max, nstart = nstart, criteria = criteria,
              class = c("blockmeans_elbow", "data.frame"))
  }, workers = workers, block_rows = block_rows, columns = columns,
  resident = resident, threads = threads, spill = spill,
  weights_column = if (is.character(weights) && length(weights) == 1L) weights)
}

# The criteria elbow() computes, in the order of its columns.
elbow_criteria <- c("tot.withinss", "calinski_harabasz", "davies_bouldin",
                    "silhouette")

# The criteria asked for, abbreviations expanded and "all" for all of them,
# in column order and with "tot.withinss" always first.
check_criteria <- function(criteria) {
  choices <- c(elbow_criteria, "all")
  i <- if (is.character(criteria) && length(criteria) >= 1L && !anyNA(criteria)) {
    pmatch(criteria, choices, duplicates.ok = TRUE)
  } else NA
  if (anyNA(i)) {
    .stop(sprintf("'criteria' must be one or more of %s",
                  paste(sprintf('"%s"', choices), collapse = ", ")))
  }
  asked <- choices[i]
  if ("all" %in% asked) return(elbow_criteria)
  elbow_criteria[elbow_criteria %in% c("tot.withinss", asked)]
}

# The criteria of one fit over N rows, from the fit and `per`, the
# store's criteria() for its blocks (NULL when no criterion needs them).
# The blocks' sums are added in block order, one after the other (not with
# sum(), which may add in a wider type). Over the K clusters that have rows.
#
# With row weights, every row counts its weight, as if it were repeated
# that many times: N is the total weight, a cluster's size its weight (the
# clusters of weight 0 are left out), and `per` holds the weighted sums.
fit_criteria <- function(fit, per, N) {
  size <- if (is.null(fit$weight)) fit$size else fit$weight
  use <- size > 0
  K <- sum(use)
  out <- list(calinski_harabasz = if (K < 2L || N <= K) NA_real_ else
    (fit$betweenss / (K - 1)) / (fit$tot.withinss / (N - K)))
  if (is.null(per)) return(out)
  dist <- numeric(length(fit$size))
  total <- 0
  for (r in per) {
    dist <- dist + r$dist
    total <- total + r$silhouette
  }
  out$silhouette <- total / N
  out$davies_bouldin <- NA_real_
  if (K >= 2L) {
    spread <- dist[use] / size[use]
    centers <- unname(fit$centers[use, , drop = FALSE])
    between <- as.matrix(stats::dist(centers))
    worst <- vapply(seq_len(K), function(i) {
      max((spread[i] + spread[-i]) / between[i, -i])
    }, numeric(1))
    out$davies_bouldin <- mean(worst)
  }
  out
}

# The k a criterion prefers among the fitted ones (ties: the smallest k):
# the highest Calinski-Harabasz index and silhouette, the lowest
# Davies-Bouldin index, and for the within-cluster sum of squares the knee
# of the curve: the k whose sum lies farthest below the straight line from
# the smallest k's sum to the largest k's (NA with fewer than three fitted
# k or no k below that line).
preferred_k <- function(k, value, criterion) {
  ok <- !is.na(value)
  o <- order(k[ok])
  k <- k[ok][o]
  value <- value[ok][o]
  if (!length(k)) return(NA_integer_)
  switch(criterion,
    tot.withinss = {
      m <- length(k)
      if (m < 3L) return(NA_integer_)
      line <- value[1L] + (value[m] - value[1L]) * (k - k[1L]) / (k[m] - k[1L])
      below <- line - value
      if (!any(below > 0)) NA_integer_ else k[which.max(below)]
    },
    davies_bouldin = k[which.min(value)],
    k[which.max(value)])
}

# How each criterion reads: its title and which way is better.
criterion_label <- c(
  tot.withinss = "within-cluster sum of squares (knee)",
  calinski_harabasz = "Calinski-Harabasz (highest)",
  davies_bouldin = "Davies-Bouldin (lowest)",
  silhouette = "simplified silhouette (highest)")

# The criteria of an elbow() result: those it was asked for.
shown_criteria <- function(x) {
  crit <- attr(x, "criteria")
  if (is.null(crit)) "tot.withinss" else crit
}

#' @rdname plot.blockmeans_elbow
#' @export
print.blockmeans_elbow <- function(x, ...) {
  print(as.data.frame(unclass_elbow(x)), row.names = FALSE, ...)
  crit <- shown_criteria(x)
  if (length(crit) > 1L) {
    best <- vapply(crit, function(cr) preferred_k(x$k, x[[cr]], cr), integer(1))
    cat("k preferred by each criterion:\n")
    cat(sprintf("  %-*s %s\n", max(nchar(criterion_label[crit])),
                criterion_label[crit], ifelse(is.na(best), "none", best)),
        sep = "")
  }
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
  structure(x, class = "data.frame", iter.max = NULL, nstart = NULL,
            criteria = NULL)
}

#' Plot and print the elbow curve
#'
#' `plot()` draws the total within-cluster sum of squares against the number
#' of clusters. A k whose kept start did not converge is drawn as an open
#' circle, and a legend says so; a k that could not be fitted leaves a gap
#' and is named in the legend. When [elbow()] was asked for other criteria,
#' every criterion has a panel of its own, with the k it prefers marked (a
#' filled diamond on a dashed line) and named in its title. `print()` prints
#' the table and names those k, and with other criteria the k each
#' criterion prefers.
#'
#' The k a criterion prefers is the one with the highest Calinski-Harabasz
#' index or silhouette, or the lowest Davies-Bouldin index (ties: the
#' smallest k); for the within-cluster sum of squares, with other criteria,
#' it is the knee of the curve: the k whose sum lies farthest below the
#' straight line from the sum of the smallest k to that of the largest.
#'
#' @param x A result of [elbow()].
#' @param y Not used.
#' @param main,xlab,ylab The title and axis labels (with several panels,
#'   `main` is the title above them all, by default "Criteria for the number
#'   of clusters", and `ylab` that of the within-cluster sum of squares).
#' @param ... `plot()`: graphical parameters passed to
#'   [graphics::plot.default()]; `print()`: passed to [print.data.frame()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' e <- elbow(faithful, k = 1:8)
#' e
#' plot(e)
#' set.seed(1)
#' e <- elbow(scale(faithful), k = 2:8, criteria = "all")
#' e
#' plot(e)
#' @export
plot.blockmeans_elbow <- function(x, y, main = "Elbow curve",
                                  xlab = "number of clusters k",
                                  ylab = "total within-cluster sum of squares",
                                  ...) {
  fitted <- !is.na(x$tot.withinss)
  if (!any(fitted)) .stop("no value of k was fitted: there is no curve to draw")
  crit <- shown_criteria(x)
  # large sums in thousands, millions, ... so the axis reads without exponents
  unit <- sum_unit(max(x$tot.withinss, na.rm = TRUE))
  own_ylab <- !missing(ylab)
  if (!own_ylab && nzchar(unit$name)) {
    ylab <- sprintf("%s (%s)", ylab, unit$name)
  }
  stuck <- fitted & !x$converged
  keys <- c(if (any(stuck)) sprintf("did not converge: k = %s",
                                    paste(x$k[stuck], collapse = ", ")),
            if (any(!fitted)) sprintf("not fitted: k = %s",
                                      paste(x$k[!fitted], collapse = ", ")))
  legend_keys <- function() {
    if (length(keys)) {
      graphics::legend("topright", legend = keys, bty = "n",
                       pch = c(if (any(stuck)) 1, if (any(!fitted)) NA),
                       pt.cex = 1.6)
    }
  }
  if (length(crit) == 1L) {
    elbow_panel(x$k, x$tot.withinss / unit$size, stuck, NA, main, xlab, ylab, ...)
    legend_keys()
    return(invisible(x))
  }
  old <- graphics::par(mfrow = if (length(crit) <= 2L) c(1L, length(crit)) else c(2L, 2L),
                       oma = c(0, 0, 2, 0), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  # the panels are narrower: a shorter default label
  if (!own_ylab) {
    ylab <- paste(c("within-cluster sum of squares",
                    if (nzchar(unit$name)) sprintf("(%s)", unit$name)), collapse = " ")
  }
  panel_title <- c(tot.withinss = "within-cluster SS, knee",
                   calinski_harabasz = "Calinski-Harabasz, highest",
                   davies_bouldin = "Davies-Bouldin, lowest",
                   silhouette = "silhouette, highest")
  labels <- c(tot.withinss = ylab, calinski_harabasz = "Calinski-Harabasz index",
              davies_bouldin = "Davies-Bouldin index",
              silhouette = "mean simplified silhouette")
  for (cr in crit) {
    v <- x[[cr]]
    if (cr == "tot.withinss") v <- v / unit$size
    best <- preferred_k(x$k, v, cr)
    title <- sprintf("%s: %s", panel_title[[cr]],
                     if (is.na(best)) "none" else sprintf("k = %d", best))
    elbow_panel(x$k, v, stuck, best, title, xlab, labels[[cr]],
                cex.main = 0.9, ...)
    if (cr == "tot.withinss") legend_keys()
  }
  if (missing(main)) main <- "Criteria for the number of clusters"
  graphics::mtext(main, outer = TRUE, font = 2, cex = 1.2)
  invisible(x)
}

# One curve of plot.blockmeans_elbow(): `value` against `k`, the k that did
# not converge as open circles, the preferred k `best` (or NA) marked.
elbow_panel <- function(k, value, stuck, best, main, xlab, ylab, ...) {
  o <- order(k)
  shown <- !is.na(value)
  if (!any(shown)) {
    graphics::plot.new()
    graphics::title(main = main, xlab = xlab, ylab = ylab, ...)
    graphics::mtext("not defined for these k", side = 3, line = -3, cex = 0.9)
    return(invisible())
  }
  graphics::plot(k[o], value[o], type = "b",
                 pch = ifelse(stuck[o], 1, 19), cex = ifelse(stuck[o], 1.6, 1),
                 xaxt = "n", main = main, xlab = xlab, ylab = ylab, ...)
  graphics::axis(1, at = k)
  if (!is.na(best)) {
    graphics::abline(v = best, lty = 2, col = "grey50")
    graphics::points(best, value[match(best, k)], pch = 23, cex = 2,
                     bg = "firebrick", col = "firebrick")
  }
  invisible()
}

sum_unit <- function(top) {
  units <- c(thousands = 1e3, millions = 1e6, billions = 1e9, trillions = 1e12)
  fit <- units[top >= 10 * units]
  if (!length(fit) || !is.finite(top)) return(list(name = "", size = 1))
  list(name = names(fit)[length(fit)], size = fit[[length(fit)]])
}
