# A data frame made into the double matrix of a fit: the native copy on
# threads (as_block()) against R's own as.matrix() and storage.mode
# "double", which is what as_block() did before. A script, not a test: run
# it from the top of the repository.
#
#   Rscript bench/bench_frames.R [--sizes N:P,...] [--threads T,...]
#                                [--reps R]
#
#   --sizes    rows:columns of the data frames (default 1e6:32,4e6:32)
#   --threads  thread counts of the native copy (default 1,8,15)
#   --reps     repetitions, taken in turns; medians are printed (default 5)
#
# Each size is timed for a data frame of doubles and one of integers (with
# a few NA); every copy is checked to be identical() to R's matrix.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
sizes <- lapply(strsplit(strsplit(opt("--sizes", "1e6:32,4e6:32"), ",")[[1]], ":"),
                as.numeric)
thread_counts <- as.integer(strsplit(opt("--threads", "1,8,15"), ",")[[1]])
reps <- as.integer(opt("--reps", "5"))

source(file.path("bench", "bench_lib.R"))
installed <- bench_library("src/frames.cpp")
lib <- installed$lib
work <- installed$work
suppressPackageStartupMessages(library(blockmeans))
as_block <- getFromNamespace("as_block", "blockmeans")

elapsed <- function(expr) system.time(expr)[["elapsed"]]
by_r <- function(df) {
  m <- as.matrix(df)
  if (!is.double(m)) storage.mode(m) <- "double"
  m
}

cat(sprintf("R %s; medians of %d; seconds\n", getRversion(), reps))
cat(sprintf("%-14s %-8s %8s %s\n", "rows x cols", "columns", "R", paste(
  sprintf("%8s", sprintf("%d thr", thread_counts)), collapse = " ")))
for (s in sizes) {
  n <- s[1]
  p <- as.integer(s[2])
  for (type in c("double", "integer")) {
    set.seed(1)
    df <- as.data.frame(lapply(seq_len(p), function(j) {
      v <- if (type == "double") rnorm(n) else sample.int(1000L, n, TRUE)
      v[sample.int(n, 3)] <- NA
      v
    }))
    names(df) <- sprintf("V%d", seq_len(p))
    want <- by_r(df)
    times <- matrix(NA_real_, reps, length(thread_counts) + 1L)
    for (r in seq_len(reps)) {
      times[r, 1L] <- elapsed(m <- by_r(df))
      rm(m)
      for (j in seq_along(thread_counts)) {
        old <- options(blockmeans.threads = thread_counts[j])
        times[r, j + 1L] <- elapsed(m <- as_block(df, allow_missing = TRUE))
        options(old)
        if (r == 1L) stopifnot(identical(m, want))
        rm(m)
      }
      invisible(gc())
    }
    med <- apply(times, 2, median)
    cat(sprintf("%-14s %-8s %8.3f %s   (R / native: %s)\n",
                sprintf("%.0e x %d", n, p), type, med[1],
                paste(sprintf("%8.3f", med[-1]), collapse = " "),
                paste(sprintf("%.1fx", med[1] / med[-1]), collapse = ", ")))
    rm(df, want)
    invisible(gc())
  }
}
