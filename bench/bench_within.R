# The within-SS of one start (store$wss(): every block's within-cluster
# sums in stats' order) on several thread counts and shapes. Target at
# (1e6, 32, 32): at most 8 ms on 8 and 15 threads, and never slower than
# main at the other shapes. A script, not a test: run it from the top of
# the repository.
#
#   Rscript bench/bench_within.R [--threads 1,2,8,15] [--reps R]
#                                [--shapes n:p:k:blocks,...] [--weighted]
#
#   --threads  thread counts, timed in turns (default 1,2,8,15)
#   --reps R   repetitions of each count (default 7); medians in ms
#   --shapes   rows, columns, clusters and blocks of each data set
#              (default 1e6:32:32:1,1e6:16:16:1,1e6:64:64:1,2e5:8:256:1,
#              1e6:32:32:128)
#   --weighted the weighted sums, with weights drawn in (0.5, 1.5)
#
# The labels are uniform draws (every cluster's rows spread over the whole
# block); every thread count is checked to give the same bits. The thread
# counts are timed in turns, each after an untimed call on the same count.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
threads <- as.integer(strsplit(opt("--threads", "1,2,8,15"), ",")[[1]])
reps <- as.integer(opt("--reps", "7"))
shapes <- strsplit(opt("--shapes", paste0(
  "1e6:32:32:1,1e6:16:16:1,1e6:64:64:1,2e5:8:256:1,1e6:32:32:128")), ",")[[1]]
weighted <- "--weighted" %in% args

source(file.path("bench", "bench_lib.R"))
installed <- bench_library("src/kernels/within.cpp")
suppressPackageStartupMessages(library(blockmeans))
ns <- asNamespace("blockmeans")
wss <- if (weighted) {
  function(b, w, C, l, t) ns$.driver_blocks_wwss(b, w, C, l, t)
} else {
  function(b, w, C, l, t) ns$.driver_blocks_wss(b, C, l, t)
}

for (s in shapes) {
  v <- as.numeric(strsplit(s, ":")[[1]])
  n <- v[1]; p <- v[2]; k <- v[3]; B <- v[4]
  set.seed(1)
  x <- matrix(rnorm(n * p), n, p)
  C <- matrix(rnorm(k * p), k, p)
  cl <- sample.int(k, n, TRUE)
  w <- runif(n, 0.5, 1.5)
  edges <- round(seq(0, n, length.out = B + 1))
  rows <- lapply(seq_len(B), function(b) (edges[b] + 1):edges[b + 1])
  blocks <- lapply(rows, function(r) x[r, , drop = FALSE])
  labels <- lapply(rows, function(r) cl[r])
  weights <- lapply(rows, function(r) w[r])
  rm(x)
  invisible(gc())
  first <- wss(blocks, weights, C, labels, threads[1])
  times <- matrix(NA_real_, reps, length(threads))
  for (r in seq_len(reps)) for (j in seq_along(threads)) {
    # an untimed call first: a fit keeps its team of threads between calls,
    # while a new thread count starts a new team
    wss(blocks, weights, C, labels, threads[j])
    times[r, j] <- system.time(
      got <- wss(blocks, weights, C, labels, threads[j]))[["elapsed"]]
    stopifnot(identical(got, first))
  }
  cat(sprintf("within-SS (%g, %d, %d), %d blocks%s: %s\n", n, p, k, B,
              if (weighted) ", weighted" else "",
              paste(sprintf("%d threads %.0f ms", threads,
                            1000 * apply(times, 2, stats::median)),
                    collapse = ", ")))
}
