# Workers as users run them:
# 1. iris elbow() on a plain makePSOCKcluster(2) (no no-delay option)
#    against workers = 2 (target: within 2 x);
# 2. one worker with T threads against T single-thread workers (T = the
#    number of cores, at most 15), both started by the call, on n rows x 32
#    columns, k = 32, a fixed number of iterations from the same start:
#    one worker per machine with threads = its cores is what the vignette
#    recommends for several machines.
#
#   R_LIBS=<library with blockmeans> Rscript bench/bench_user_cluster.R [n] [iterations] [reps] [blocks]
#
# Prints medians of `reps` (default 3) runs, taken in turns; the fits must
# be identical.
#
# Measured on a 15-core machine shared with other work (ratios within one
# run): iris elbow() on makePSOCKcluster(2) 1.1 x workers = 2 (it was 54 x
# before requests stopped carrying the byte-compiled function and before
# TCP_NODELAY at both ends). 1e6 x 32, 10 iterations: one worker with 15
# threads took 4.2 x the time of 15 single-thread workers with 128 blocks
# (7,813 rows each, where each block's pass is too small to share among 15
# threads) and 2.1 x with 15 blocks; this process on 15 threads 3.7 x and
# 1.5 x. Across machines each worker costs a process, a copy of every
# request and its own connection; within one machine, workers are faster.

suppressPackageStartupMessages({
  library(blockmeans)
  library(parallel)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[[1L]]) else 2e6
iters <- if (length(args) >= 2L) as.integer(args[[2L]]) else 10L
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
nblocks <- if (length(args) >= 4L) as.integer(args[[4L]]) else 128L
lib <- dirname(getNamespaceInfo("blockmeans", "path"))
Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
elapsed <- function(expr) {
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}

# 1. iris elbow() on a user's cluster
x <- iris[1:4]
el <- list(psock = numeric(0), started = numeric(0))
res <- list()
for (r in seq_len(reps)) {
  cl <- makePSOCKcluster(2)
  el$psock <- c(el$psock, elapsed({
    set.seed(1)
    res$psock <- elbow(x, k = 1:4, iter.max = 50, workers = cl, block_rows = 50)
  }))
  stopCluster(cl)
  el$started <- c(el$started, elapsed({
    set.seed(1)
    res$started <- elbow(x, k = 1:4, iter.max = 50, workers = 2, block_rows = 50)
  }))
}
med <- vapply(el, stats::median, numeric(1))
cat(sprintf("iris elbow(k = 1:4, iter.max = 50, block_rows = 50), median of %d:\n", reps))
cat(sprintf("  makePSOCKcluster(2) made before: %.2f s; workers = 2: %.2f s; ratio %.2f\n",
            med[["psock"]], med[["started"]], med[["psock"]] / med[["started"]]))
cat(sprintf("target: within 2 x of workers = 2: %s; results identical: %s\n\n",
            if (med[["psock"]] <= 2 * med[["started"]]) "met" else "NOT met",
            identical(res$psock, res$started)))

# 2. one worker on T threads against T workers on one thread each
cores <- min(15L, parallel::detectCores())
p <- 32L
k <- 32L
set.seed(1)
means <- matrix(rnorm(k * p, sd = 4), k)
big <- means[sample.int(k, n, TRUE), ] + matrix(rnorm(n * p), n)
start <- big[seq_len(k), ]
rows <- ceiling(n / nblocks)
configs <- list(
  `1 worker, T threads` = function() blockmeans(big, start, iter.max = iters, workers = 1,
                                                 threads = cores, block_rows = rows),
  `T workers, 1 thread each` = function() blockmeans(big, start, iter.max = iters, workers = cores,
                                                      threads = 1, block_rows = rows),
  `this process, T threads` = function() blockmeans(big, start, iter.max = iters,
                                                     threads = cores, block_rows = rows))
secs <- lapply(configs, function(f) numeric(0))
fits <- list()
for (r in seq_len(reps)) {
  for (nm in names(configs)) {
    secs[[nm]] <- c(secs[[nm]], elapsed(fits[[nm]] <- suppressWarnings(configs[[nm]]())))
    invisible(gc())
  }
}
med <- vapply(secs, stats::median, numeric(1))
cat(sprintf("%.0f x %d, k = %d, %d iterations, %d blocks, T = %d, start-up included (median of %d):\n",
            n, p, k, iters, nblocks, cores, reps))
print(format(data.frame(config = sub("T", cores, names(med)), seconds = med,
                        vs_T_workers = med / med[["T workers, 1 thread each"]]),
             digits = 3), row.names = FALSE)
cat(sprintf("fits identical: %s\n", all(vapply(fits, identical, NA, fits[[1L]]))))
