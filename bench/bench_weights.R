# A fit with row weights against the same fit without: the weighted pass
# labels the rows as the plain one does and adds w * x in place of x, so it
# should cost little more. Target: at most 1.15 times. A script, not a test:
# run it from the top of the repository.
#
#   Rscript bench/bench_weights.R [--n N] [--p P] [--k K] [--reps R]
#                                 [--threads T] [--iter I]
#
#   --n, --p, --k  rows, columns and clusters of the mixture (default 1e6,
#                  16, 16)
#   --reps R       repetitions of each fit, taken in turns (default 5);
#                  medians are printed
#   --threads T    threads (default: blockmeans_threads())
#   --iter I       iterations of each fit (default 20)
#
# Both fits start from the same centers and run the same number of
# iterations (iter.max = I, checked); the weights are uniform draws in
# (0.5, 1.5), so the weighted fit has its own path through the data. The
# same fit with all weights 1 is timed too, and checked to give the
# unweighted fit's centers bit for bit.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
N <- as.numeric(opt("--n", "1e6"))
P <- as.integer(opt("--p", "16"))
K <- as.integer(opt("--k", "16"))
reps <- as.integer(opt("--reps", "5"))
threads <- opt("--threads", NA)
iters <- as.integer(opt("--iter", "20"))

source(file.path("bench", "bench_lib.R"))
installed <- bench_library("src/kernels/weighted.h")
lib <- installed$lib
work <- installed$work
suppressPackageStartupMessages(library(blockmeans))
threads <- if (is.na(threads)) blockmeans_threads() else as.integer(threads)

elapsed <- function(expr) system.time(expr)[["elapsed"]]

set.seed(1)
means <- matrix(rnorm(K * P, sd = 4), K, P)
x <- means[sample.int(K, N, TRUE), , drop = FALSE] + matrix(rnorm(N * P), N, P)
w <- runif(N, 0.5, 1.5)
ones <- rep(1, N)
start <- x[sample.int(N, K), , drop = FALSE]
cat(sprintf("data: %.0f x %d, a mixture of %d clusters; %d threads; %d iterations; R %s\n",
            N, P, K, threads, iters, getRversion()))

fit <- function(weights) {
  suppressWarnings(blockmeans(x, start, iter.max = iters, threads = threads,
                              weights = weights))
}
plain <- weighted <- unit <- numeric(reps)
for (r in seq_len(reps)) {
  plain[r] <- elapsed(a <- fit(NULL))
  weighted[r] <- elapsed(b <- fit(w))
  unit[r] <- elapsed(u <- fit(ones))
}
stopifnot(identical(a$iter, b$iter), identical(u$centers, a$centers))
ratio <- median(weighted) / median(plain)
cat(sprintf("unweighted fit: %.3f s; weighted: %.3f s; weights 1: %.3f s (medians of %d)\n",
            median(plain), median(weighted), median(unit), reps))
cat(sprintf("ratio weighted / unweighted: %.3f (target: at most 1.15): %s\n",
            ratio, if (ratio <= 1.15) "met" else "NOT met"))
cat(sprintf("ratio weights 1 / unweighted: %.3f\n", median(unit) / median(plain)))
