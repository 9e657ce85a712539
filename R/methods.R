# Methods for fitted models: print, fitted, augment, summary and plot
# (predict() is in predict.R).

#' @export
print.blockmeans <- function(x, ...) {
  k <- length(x$size)
  cat(sprintf("K-means clustering (blockmeans) with %s of %s %s\n\n",
              plural(k, "cluster"), if (k == 1L) "size" else "sizes",
              paste(x$size, collapse = ", ")))
  if (!is.null(x$weight)) {
    cat("Cluster weights:\n")
    print(x$weight, ...)
    cat("\n")
  }
  cat("Cluster means:\n")
  print(x$centers, ...)
  cat("\nClustering vector:\n")
  print_labels(x, ...)
  cat("\nWithin cluster sum of squares by cluster:\n")
  print(x$withinss, ...)
  ratio <- sprintf(" (between_SS / total_SS = %5.1f %%)\n",
                   100 * x$betweenss / x$totss)
  cat(sub(".", getOption("OutDec"), ratio, fixed = TRUE), "\n", sep = "")
  cat(stop_line(stop_reason(x), x$iter), "\n\n", sep = "")
  cat("Available components:\n\n")
  print(names(x))
  invisible(x)
}

# The labels as print() shows them: all of them up to
# getOption("blockmeans.print_labels", 1000), else that many and a count of
# the rest (stats prints every label, which for a million rows fills the
# console); the label files of a fit with labels_to are named, not read.
print_labels <- function(x, ...) {
  if (is.null(x$cluster) && !is.null(x$label_files)) {
    n <- length(x$label_files)
    cat(sprintf("in %s (labels_to): fit$label_files; fitted(x, method = \"classes\", read_labels = TRUE) reads them\n",
                plural(n, "label file")))
    return(invisible(NULL))
  }
  show <- bm_option("blockmeans.print_labels")
  N <- length(x$cluster)
  if (N <= show) {
    print(x$cluster, ...)
  } else {
    print(x$cluster[seq_len(show)], ...)
    cat(sprintf(" [ reached getOption(\"blockmeans.print_labels\"): %s of %s not shown ]\n",
                format(N - show, big.mark = ","), plural(N, "label", big.mark = ",")))
  }
  invisible(NULL)
}

# "1 iteration", "2 iterations": counts in messages.
plural <- function(n, word, big.mark = "") {
  paste(format(n, big.mark = big.mark, scientific = FALSE),
        if (n == 1) word else paste0(word, "s"))
}

#' Fitted values of a k-means fit
#'
#' As [stats::fitted.kmeans()]: each row's cluster center
#' (`method = "centers"`) or cluster number (`method = "classes"`). A fit
#' made with `labels_to` holds no labels; `read_labels = TRUE` reads them
#' back from its label files, otherwise it is an error (never an empty
#' result). `augment()` (of the generics and broom packages) adds the
#' labels to the data as a factor column `.cluster`, with the same rule.
#'
#' @param object,x A fit from [blockmeans()].
#' @param method `"centers"` or `"classes"`, as in [stats::fitted.kmeans()].
#' @param read_labels For a fit made with `labels_to`: `TRUE` reads the
#'   labels from `fit$label_files` (all of them, into memory).
#' @param data The data the model was fitted on, as a data frame (or what
#'   [as.data.frame()] takes), with the rows in the order fitted.
#' @param ... Not used.
#' @return `fitted()`: a matrix of centers, one row per row of the data, or
#'   the vector of labels. `augment()`: `data` as a data frame with the
#'   column `.cluster` (a factor).
#' @examples
#' set.seed(1)
#' fit <- blockmeans(iris[1:4], 3)
#' head(fitted(fit))
#' table(fitted(fit, method = "classes"))
#' @export
fitted.blockmeans <- function(object, method = c("centers", "classes"),
                              read_labels = FALSE, ...) {
  method <- check_choice(method, "method", c("centers", "classes"))
  cluster <- fit_labels(object, read_labels)
  if (method == "centers") object$centers[cluster, , drop = FALSE] else cluster
}

#' @rdname fitted.blockmeans
#' @exportS3Method generics::augment
augment.blockmeans <- function(x, data, read_labels = FALSE, ...) {
  if (missing(data)) .stop("'data' must be given: a fit holds no data")
  cluster <- fit_labels(x, read_labels)
  data <- as.data.frame(data)
  if (nrow(data) != length(cluster)) {
    .stop(sprintf("'data' has %s; the model was fitted on %d",
                  plural(nrow(data), "row"), length(cluster)))
  }
  data$.cluster <- factor(cluster, levels = seq_len(nrow(x$centers)))
  if (requireNamespace("tibble", quietly = TRUE)) data <- tibble::as_tibble(data)
  data
}

# The labels of a fit: its `cluster`, or those in its label files (read
# only on request).
fit_labels <- function(fit, read = FALSE) {
  if (!is.null(fit$cluster) || is.null(fit$label_files)) return(fit$cluster)
  if (!isTRUE(read)) {
    .stop(paste("this fit was made with 'labels_to': its labels are in",
                "fit$label_files, not in the fit; give read_labels = TRUE",
                "to read them back"))
  }
  for (f in fit$label_files) {
    if (!file.exists(f)) {
      .stop(sprintf("the label file '%s' (of 'labels_to') does not exist", f))
    }
  }
  read_block_labels(fit$label_files)
}

#' Summary of a k-means fit
#'
#' The numbers that describe a fit: the size and within-cluster sum of
#' squares of every cluster, the share of the total sum of squares that the
#' clustering explains, the number of iterations and whether the run
#' converged.
#'
#' @param object A fit from [blockmeans()].
#' @param x A `summary.blockmeans` object.
#' @param digits The number of significant digits to print.
#' @param ... Not used.
#' @return `summary()` returns an object of class `summary.blockmeans`, a
#'   list with `clusters` (a data frame of `cluster`, `size`, `weight` for
#'   a fit with `weights`, `withinss` and `share`, each cluster's part of the
#'   total within-cluster sum of squares), `n` (rows), `p` (columns), `k`, `totss`, `tot.withinss`,
#'   `betweenss`, `explained` (`betweenss / totss`, `NA` when all rows are
#'   equal), `iter` (the passes run), `converged` and `stopped` (how the
#'   run stopped: `"converged"`, `"tolerance"` or `"iteration limit"`). Its
#'   print method
#'   prints it and returns it invisibly.
#' @seealso [plot.blockmeans()]
#' @examples
#' set.seed(1)
#' fit <- blockmeans(iris[1:4], 3)
#' s <- summary(fit)
#' s
#' s$explained
#' @export
summary.blockmeans <- function(object, ...) {
  k <- length(object$size)
  tot <- object$tot.withinss
  stopped <- stop_reason(object)
  converged <- stopped != "iteration limit"
  clusters <- data.frame(cluster = seq_len(k), size = object$size)
  if (!is.null(object$weight)) clusters$weight <- object$weight
  clusters$withinss <- object$withinss
  clusters$share <- if (tot > 0) object$withinss / tot else rep(NA_real_, k)
  structure(list(
    clusters = clusters,
    n = sum(object$size), p = ncol(object$centers), k = k,
    totss = object$totss, tot.withinss = tot, betweenss = object$betweenss,
    explained = if (object$totss > 0) object$betweenss / object$totss else NA_real_,
    iter = if (converged) object$iter else object$iter - 1L,
    converged = converged, stopped = stopped
  ), class = "summary.blockmeans")
}

# How a fit's run stopped: "converged" (no label changed), "tolerance" (the
# total within-cluster SS fell by a share of at most `tol`) or "iteration
# limit". Fits without the attribute say it with ifault.
stop_reason <- function(fit) {
  why <- attr(fit, "stopped")
  if (is.character(why) && length(why) == 1L) return(why)
  if (identical(fit$ifault, 2L)) "iteration limit" else "converged"
}

# The line print() and summary() end with; `iter` as the fit holds it.
stop_line <- function(stopped, iter) {
  switch(stopped,
    converged = sprintf("Converged in %s", plural(iter, "iteration")),
    tolerance = sprintf("Stopped at the tolerance after %s", plural(iter, "iteration")),
    sprintf("Did not converge: stopped after %s (the iteration limit)",
            plural(iter - 1L, "iteration")))
}

#' @rdname summary.blockmeans
#' @export
print.summary.blockmeans <- function(x, digits = getOption("digits") - 3L, ...) {
  cat(sprintf("k-means clustering (blockmeans): %s, %s, %s\n\n",
              plural(x$n, "row"), plural(x$p, "column"), plural(x$k, "cluster")))
  tab <- x$clusters
  tab$share <- percent(tab$share)
  tab$withinss <- format(tab$withinss, digits = digits)
  print(tab, row.names = FALSE, ...)
  cat(sprintf("\nTotal within-cluster SS: %s of a total SS of %s\n",
              format(x$tot.withinss, digits = digits),
              format(x$totss, digits = digits)))
  cat(sprintf("Variance explained (between_SS / total_SS): %s\n",
              if (is.na(x$explained)) "not defined (all rows are equal)"
              else percent(x$explained)))
  stopped <- if (is.null(x$stopped)) {
    if (x$converged) "converged" else "iteration limit"
  } else x$stopped
  cat(stop_line(stopped, if (stopped == "iteration limit") x$iter + 1L else x$iter), "\n", sep = "")
  invisible(x)
}

# Shares as percentages with one decimal; a share that rounds to zero shows
# as 0.0%, not -0.0%.
percent <- function(share) {
  ifelse(is.na(share), "NA", sprintf("%.1f%%", round(100 * share, 1) + 0))
}

#' Plot a k-means fit
#'
#' Draws the rows on their first two principal components, coloured by
#' cluster, with the cluster centers marked and each axis labelled with its
#' share of the variance. When the data has more than `max_points` rows, a
#' uniform sample of that many rows is drawn (from R's random number
#' stream), the principal components are those of the sample, and the plot
#' says so. The centers are projected with the same rotation. Data with one
#' column is drawn against the cluster numbers instead. The sizes of the
#' clusters are listed in the right margin.
#'
#' A fit holds no data, so the data it was fitted on must be given as `y`:
#' a matrix, a data frame, a list of blocks or the block files, with the
#' rows in the order they were fitted in. Block files are read one at a
#' time in this process, keeping only the rows drawn.
#' A fit made with `labels_to` has its labels read from its label files.
#'
#' @param x A fit from [blockmeans()].
#' @param y The data the model was fitted on, with its rows in the same
#'   order.
#' @param max_points The largest number of rows to draw.
#' @param columns The columns of `y` to draw, by name, as in
#'   [predict.blockmeans()]: by default the fitted columns, found by name
#'   where `y` has column names.
#' @param main The title; by default the number of clusters.
#' @param ... Graphical parameters passed to [graphics::plot.default()].
#' @return The coordinates drawn, invisibly: a list with `rows` (the row
#'   numbers drawn), `points` (their two coordinates) and `centers` (those
#'   of the centers).
#' @seealso [summary.blockmeans()], [elbow()]
#' @examples
#' set.seed(1)
#' fit <- blockmeans(iris[1:4], 3)
#' plot(fit, iris[1:4])
#'
#' # a list of blocks, drawn from a sample of 60 rows
#' blocks <- split(iris[1:4], rep(1:3, each = 50))
#' plot(blockmeans(blocks, 3), blocks, max_points = 60)
#' @export
plot.blockmeans <- function(x, y, max_points = 5000L, main = NULL,
                            columns = NULL, ...) {
  if (missing(y)) {
    .stop(paste("a fit holds no data: give the data it was fitted on,",
                "as in plot(fit, x)"))
  }
  max_points <- check_whole(max_points, "'max_points'")
  centers <- x$centers
  x$cluster <- fit_labels(x, read = TRUE)
  N <- length(x$cluster)
  rows <- if (N > max_points) sort(sample.int(N, max_points)) else seq_len(N)
  data <- plot_rows(y, rows, N, centers, columns)
  cluster <- x$cluster[rows]
  k <- nrow(centers)
  cols <- cluster_colours(k)
  sub <- if (length(rows) < N) {
    sprintf("a uniform sample of %s of %s rows",
            format(length(rows), big.mark = ","), format(N, big.mark = ","))
  }
  if (is.null(main)) main <- sprintf("k-means, %s", plural(k, "cluster"))

  if (ncol(centers) == 1L) {
    # spread each cluster's rows over a band, without drawing random numbers
    spread <- ((seq_along(rows) * 0.6180339887) %% 1 - 0.5) * 0.4
    pts <- cbind(data[, 1L], cluster + spread)
    ctr <- cbind(centers[, 1L], seq_len(k))
    labs <- c(if (is.null(colnames(centers))) "x" else colnames(centers)[1L],
              "cluster")
  } else {
    pc <- stats::prcomp(data, center = TRUE, scale. = FALSE)
    var <- pc$sdev^2
    share <- if (sum(var) > 0) var / sum(var) else rep(0, length(var))
    # with fewer than three rows there are fewer than two components
    rot <- cbind(pc$rotation, matrix(0, ncol(data), 2L))[, 1:2, drop = FALSE]
    share <- c(share, 0, 0)[1:2]
    pts <- scale(data, pc$center, FALSE) %*% rot
    ctr <- scale(centers, pc$center, FALSE) %*% rot
    labs <- sprintf("PC%d (%.1f%% of variance)", 1:2, 100 * share)
  }

  cex <- if (length(rows) > 1000L) 0.5 else 0.9
  alpha <- if (length(rows) > 1000L) 0.5 else 0.8
  # the legend of sizes goes in a right margin made wide enough for it, in
  # columns of at most 20 clusters, so it never hides points
  keys <- sprintf("%d (%s)", seq_len(k), format(x$size, big.mark = ",", trim = TRUE))
  ncol <- ceiling(k / 20)
  key_cex <- 0.8
  widths <- graphics::strwidth(c(keys, "cluster (size)"), units = "inches",
                               cex = key_cex)
  key_in <- max(ncol * (max(widths[seq_len(k)]) + 0.35), widths[k + 1L])
  mar <- graphics::par("mar")
  op <- graphics::par(mar = c(mar[1:3], 1.5 + key_in / graphics::par("csi")))
  on.exit(graphics::par(op))
  graphics::plot(rbind(pts, ctr), type = "n", xlab = labs[1L], ylab = labs[2L],
                 main = main, sub = sub,
                 yaxt = if (ncol(centers) == 1L) "n" else graphics::par("yaxt"), ...)
  if (ncol(centers) == 1L) graphics::axis(2, at = seq_len(k))
  graphics::points(pts, pch = 16, cex = cex,
                   col = grDevices::adjustcolor(cols, alpha.f = alpha)[cluster])
  graphics::points(ctr, pch = 21, cex = 2.6, lwd = 2, bg = cols, col = "black")
  graphics::text(ctr, labels = seq_len(k), cex = 0.7, font = 2,
                 col = label_colours(cols))
  graphics::legend("topleft", inset = c(1.01, 0), xpd = TRUE, bty = "n",
                   legend = keys, ncol = ncol, title = "cluster (size)",
                   pch = 21, pt.bg = cols, col = "black", cex = key_cex)
  invisible(list(rows = rows, points = unname(pts), centers = unname(ctr)))
}

# Rows `rows` (sorted numbers over all blocks) of the data `y`, checked
# against the fit: `N` rows in all, the columns of `centers` (by name where
# `y` has names, unless `columns` chooses them). Data in files is read one
# block at a time, keeping only the rows drawn.
plot_rows <- function(y, rows, N, centers, columns = NULL) {
  wrong_rows <- function(n) {
    .stop(sprintf("'y' has %s; the model was fitted on %d", plural(n, "row"), N))
  }
  strict <- !is.null(columns)
  if (is.null(columns)) columns <- colnames(centers)
  # the column rule against the fit (columns chosen by the caller stand for
  # the fitted ones by position)
  check <- function(p, names, what) {
    check_fitted_columns(p, if (!strict) names, centers, what)
  }
  if (is_source_input(y)) {
    out <- matrix(0, length(rows), ncol(centers),
                  dimnames = list(NULL, colnames(centers)))
    start <- 0
    # each file against the fit and against the first named file, as
    # check_file_columns() would check them all
    named <- NULL
    for (src in as_sources(y, NULL, columns, strict)) {
      b <- read_source(src)
      shape <- block_shape(b)
      if (!is.null(named)) {
        check_file_columns(list(named$shape, shape), c(named$label, src$label))
      }
      check(ncol(b), colnames(b), sprintf("block file '%s'", src$label))
      if (is.null(named) && !is.null(shape$colnames)) {
        named <- list(shape = shape, label = src$label)
      }
      sel <- which(rows > start & rows <= start + nrow(b))
      if (start + nrow(b) > N) {
        .stop(sprintf("'y' has more rows than the %d the model was fitted on", N))
      }
      out[sel, ] <- b[rows[sel] - start, , drop = FALSE]
      start <- start + nrow(b)
    }
    if (start != N) wrong_rows(start)
    return(out)
  }
  blocks <- as_blocks(select_in_memory(y, columns, strict, "y"), arg = "y")
  check(ncol(blocks[[1L]]), data_colnames(lapply(blocks, colnames)), "'y'")
  n <- sum(vapply(blocks, nrow, integer(1)))
  if (n != N) wrong_rows(n)
  if (length(blocks) == 1L && length(rows) == N) blocks[[1L]]
  else fetch_rows(blocks, rows)
}

# k qualitative colours. Up to 8: the Okabe-Ito palette (without its
# black, which would hide the labels), told apart also with the common
# colour vision deficiencies. More: hues evenly spaced, dark and light in
# turn, handed out so that clusters numbered next to each other get hues
# half the circle apart.
cluster_colours <- function(k) {
  okabe_ito <- c("#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2",
                 "#D55E00", "#CC79A7", "#999999")
  if (k <= length(okabe_ito)) return(okabe_ito[seq_len(k)])
  hue <- seq(15, 375, length.out = k + 1L)[seq_len(k)]
  cols <- grDevices::hcl(h = hue, c = 70, l = rep_len(c(45, 72), k))
  half <- ceiling(k / 2)
  order <- c(rbind(seq_len(half), half + seq_len(half)))
  cols[order[order <= k]]
}

# Black or white, whichever reads better on each of `cols`.
label_colours <- function(cols) {
  rgb <- grDevices::col2rgb(cols) / 255
  lum <- colSums(rgb * c(0.299, 0.587, 0.114))
  ifelse(lum > 0.5, "black", "white")
}
