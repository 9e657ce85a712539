# The Lloyd loop over a store: the starts, the passes until no label
# changes (or the tol stop), combining the blocks' means, and the trace.

# The whole fit on a store: starts, iterations and the result. `trace` is
# the level from check_trace().
fit_store <- function(store, centers, iter.max, nstart, init, trace,
                      labels_to = NULL, tol = 0, seeding = list()) {
  N <- sum(store$n)
  # the threads kept between this fit's passes end with it
  on.exit(.driver_release(), add = TRUE)
  if (store$p == 0L) .stop("'x' has no columns")
  if (N == 0L) .stop("'x' has no rows")
  if (is.matrix(centers) || is.data.frame(centers)) {
    start <- as_centers(centers, store$p)
    k <- nrow(start)
    if (k < 1L) .stop("'centers' must have at least one row")
    if (k > N) stop_too_many("more cluster centers than data points")
    if (anyDuplicated(start)) .stop("initial centers are not distinct")
    draw <- function() start
    nstart <- 1L
  } else {
    if (!is.numeric(centers) || length(centers) != 1L) {
      .stop("'centers' must be a number of clusters or a matrix of centers")
    }
    k <- check_whole(centers, "'centers'")
    if (k > N) stop_too_many("more cluster centers than data points")
    draw <- function() seed_centers(store, k, init, seeding, trace)
  }

  # the total sum of squares on a thread of its own while the starts run,
  # where the store offers it
  totss_wait <- if (is.function(store$totss_start)) store$totss_start()
  report <- fit_progress(trace, nstart, iter.max)
  best <- NULL
  stuck <- 0L
  for (s in seq_len(nstart)) {
    run <- lloyd_run(store, draw(), iter.max, report,
                     if (nstart > 1L) s else NULL, prune = use_pruning(),
                     tol = tol)
    stuck <- stuck + (run$stopped == "iteration limit")
    run$withinss <- colSums(bind_blocks(store$wss(run$centers)))
    if (is.null(best) || sum(run$withinss) < sum(best$withinss)) {
      best <- run
      store$keep()
    }
  }

  if (length(best$emptied)) {
    bm_warn(sprintf(
      "empty cluster: %s received no rows in some iteration and kept the previous center",
      paste(best$emptied, collapse = ", ")), "blockmeans_empty_cluster",
      clusters = best$emptied)
  }
  # one warning per fit, as stats words it, with the starts it concerns
  if (stuck > 0L) {
    bm_warn(sprintf("did not converge in %s%s", plural(iter.max, "iteration"),
                    if (nstart > 1L) sprintf(" (%d of %d starts, %s)", stuck, nstart,
                      if (best$stopped == "iteration limit") "the kept one too"
                      else "not the kept one") else ""),
            "blockmeans_no_convergence", iter.max = iter.max)
  }
  # one block: stats::kmeans()' own sum about its column means, bit for bit;
  # with weights, about the weighted means: the blocks' weighted column sums
  # divided by the total weight
  weighted <- store_weighted(store)
  total <- if (weighted) sum(unlist(store$weight_totals())) else N
  totss <- if (!is.null(totss_wait)) totss_wait() else
    if (length(store$n) == 1L) store$totss(NULL)[[1L]] else
    sum(unlist(store$totss(colSums(bind_blocks(store$colsums())) / total)))
  # the labels of data in files may be written beside it (sources.R)
  label_files <- if (!is.null(labels_to)) unlist(store$write_labels(labels_to))
  cluster <- NULL
  if (is.null(labels_to)) {
    # one block's kept labels are the store's own copy already: not copied
    # again (n integers) by unlist()
    kept <- store$kept_labels()
    cluster <- if (length(kept) == 1L && is.integer(kept[[1L]]) &&
                   is.null(attributes(kept[[1L]]))) kept[[1L]] else
      unlist(kept, use.names = FALSE)
    # row names label the clusters only when every block has them
    rn <- store$block_rownames()
    if (!any(vapply(rn, is.null, logical(1)))) names(cluster) <- unlist(rn)
  }
  centers <- best$centers
  dimnames(centers) <- list(seq_len(k), store$colnames)
  tot <- sum(best$withinss)
  fit <- structure(list(
    cluster = cluster, centers = centers, totss = totss,
    withinss = best$withinss, tot.withinss = tot, betweenss = totss - tot,
    size = best$size, iter = best$iter,
    # as stats::kmeans() with Lloyd: NULL, or 2 when the run did not converge
    ifault = if (best$stopped == "iteration limit") 2L
  ), class = c("blockmeans", "kmeans"))
  # stats' fit says how a run stopped with ifault; only a stop at the
  # tolerance, which stats has no word for, is kept beside it
  if (best$stopped == "tolerance") attr(fit, "stopped") <- "tolerance"
  # with weights, each cluster's total weight follows its size
  if (weighted) {
    at <- match("size", names(fit))
    fit <- structure(c(unclass(fit)[seq_len(at)], list(weight = best$weight),
                       unclass(fit)[-seq_len(at)]),
                     class = class(fit), stopped = attr(fit, "stopped"))
  }
  if (!is.null(label_files)) {
    fit$cluster <- NULL
    fit$label_files <- label_files
  }
  fit
}

# Lloyd iterations from `centers` until no label changes, the total
# within-cluster sum of squares falls by a share of at most `tol` (when
# tol > 0), or iter.max passes; `stopped` says which ("converged",
# "tolerance", "iteration limit"). `report` is NULL or the reporter from
# fit_progress() (progress.R). With `prune`, the passes skip the distances
# that bounds prove unneeded (same results), from the pass after the first
# that changed few labels; `distances` counts the distances computed in
# each pass.
lloyd_run <- function(store, centers, iter.max, report, start = NULL,
                      prune = FALSE, tol = 0) {
  store$reset()
  emptied <- integer(0)
  converged <- FALSE
  stopped <- "iteration limit"
  distances <- numeric(0)
  # the total within-cluster SS after each iteration, when a tolerance or
  # the report of every iteration needs it (one more sweep over the data per
  # iteration)
  need_ss <- tol > 0 || identical(report, trace_iteration)
  ss <- NA_real_
  # the bounds pay once few labels change: while many do (the first passes
  # from a start), keeping them costs more than the distances they skip, so
  # they are started once a pass changed at most a twentieth of the rows
  # (the same labels and centers either way)
  N <- sum(store$n)
  bounded <- FALSE
  skip_unchanged <- bm_option("blockmeans.skip_unchanged")
  for (iter in seq_len(iter.max)) {
    # after the first pass, `centers` are what the previous one returned
    # for the labels it left (the store may then keep the centers of the
    # clusters no row enters or leaves, bit for bit)
    r <- store_pass(store, centers, bounded,
                    continuing = iter > 1L && skip_unchanged)
    bounded <- bounded || (prune && r$changed <= N / 20)
    distances[iter] <- r$tightened + nrow(centers) * r$scanned
    if (any(r$unplaced > 0L)) {
      b <- which(r$unplaced > 0L)[1L]
      .stop(sprintf(paste(
        "block %d: %d rows have no center at a finite distance",
        "(the squared distances overflow); rescale the data"),
        b, r$unplaced[b]))
    }
    size <- r$size
    weight <- r$weight
    changed <- r$changed
    if (changed == 0) {
      converged <- TRUE
    } else {
      if (any(size == 0L)) emptied <- union(emptied, which(size == 0L))
      centers <- r$centers
      # one cluster is settled by its first pass, which stats::kmeans()
      # counts as one iteration
      converged <- nrow(centers) == 1L
    }
    previous <- ss
    if (need_ss) ss <- sum(bind_blocks(store$wss(centers)))
    if (converged) {
      stopped <- "converged"
    } else if (tol > 0 && !is.na(previous) && previous - ss <= tol * previous) {
      stopped <- "tolerance"
    }
    done <- stopped != "iteration limit" || iter == iter.max
    if (!is.null(report)) {
      report(store, centers, iter, changed, start, done, ss = ss,
            previous = previous, stopped = stopped)
    }
    if (stopped != "iteration limit") break
  }
  list(centers = centers, size = size, weight = weight, converged = converged,
       stopped = stopped,
       iter = if (stopped != "iteration limit") iter else iter.max + 1L,
       emptied = sort(emptied), distances = distances)
}

# Bounds on distances skip most of the work of late passes without changing
# a bit of the result; options(blockmeans.prune = FALSE) turns them off (to
# compare, or to save their 16 bytes per row).
use_pruning <- function() bm_option("blockmeans.prune")

# The reports of trace levels 2 and 1 (progress.R): every iteration, and
# the end of every start.
# The relative change of the total within-cluster SS from the previous
# iteration, for the reports: "" on the first.
ss_change <- function(ss, previous) {
  if (is.na(previous) || !(previous > 0)) return("")
  sprintf(" (%+.3g relative)", (ss - previous) / previous)
}

trace_iteration <- function(store, centers, iter, changed, start, done,
                            ss = sum(bind_blocks(store$wss(centers))), previous = NA_real_,
                            stopped = NULL) {
  message(sprintf("%siteration %d: %s changed, total within-cluster SS %s%s",
                  if (is.null(start)) "" else sprintf("start %d, ", start),
                  iter, plural(changed, "label"), format(ss, digits = 8),
                  ss_change(ss, previous)))
  trace_start(store, centers, iter, changed, start, done, ss, previous,
              stopped)
}

trace_start <- function(store, centers, iter, changed, start, done,
                        ss = sum(bind_blocks(store$wss(centers))), previous = NA_real_,
                        stopped = NULL) {
  if (!done) return(invisible(NULL))
  if (is.na(ss)) ss <- sum(bind_blocks(store$wss(centers)))
  how <- switch(if (is.null(stopped)) "" else stopped,
    converged = "converged",
    tolerance = "stopped at the tolerance",
    if (changed == 0L || nrow(centers) == 1L) "converged"
    else "did not converge")
  message(sprintf("%s%s in %s, total within-cluster SS %s",
                  if (is.null(start)) "" else sprintf("start %d: ", start),
                  how, plural(iter, "iteration"), format(ss, digits = 8)))
}

# Whether the store's rows carry weights (local_store()'s set_weights()).
store_weighted <- function(store) is.function(store$weighted) && store$weighted()

# New centers from the blocks' cluster means and counts. Means are weighted
# by counts and added in block order; a cluster whose rows all lie in one
# block takes that block's mean unchanged (scaling a mean by its count and
# dividing again need not give back the same bits), and a cluster with no
# rows keeps its previous center.
#
# With row weights, `sizes` is the blocks x k matrix of the clusters'
# weights: the same rules with weights for counts (a cluster of weight 0
# keeps its previous center), and the total weight added in block order
# from 0, as src/weighted.cpp adds it.
combine_means <- function(means, sizes, previous) {
  if (length(means) == 1L) {
    out <- means[[1L]]
  } else {
    acc <- matrix(0, nrow(previous), ncol(previous))
    for (b in seq_along(means)) {
      use <- sizes[b, ] > 0L
      if (any(use)) {
        acc[use, ] <- acc[use, , drop = FALSE] +
          means[[b]][use, , drop = FALSE] * sizes[b, use]
      }
    }
    total <- if (is.double(sizes)) Reduce(`+`, lapply(seq_len(nrow(sizes)),
      function(b) sizes[b, ]), 0) else colSums(sizes)
    out <- acc / total
    holders <- colSums(sizes > 0L)
    for (g in which(holders == 1L)) out[g, ] <- means[[which(sizes[, g] > 0L)]][g, ]
  }
  empty <- colSums(sizes > 0) == 0
  out[empty, ] <- previous[empty, ]
  out
}
