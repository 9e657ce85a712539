# elbow() with every criterion for k against elbow() with the within-cluster
# sum of squares alone: the Davies-Bouldin index and the simplified
# silhouette cost one more pass over the data per k, the Calinski-Harabasz
# index none. Target: at most 1.3 times. A script, not a test: run it from
# the top of the repository.
#
#   Rscript bench/bench_criteria.R [--n N] [--p P] [--k K] [--reps R]
#                                  [--threads T] [--workers W]
#
#   --n, --p, --k  rows, columns and clusters of the mixture (default 1e6,
#                  16, 16)
#   --reps R       repetitions of each elbow(), taken in turns (default 3);
#                  medians are printed
#   --threads T    threads per process (default: blockmeans_threads())
#   --workers W    run on W local workers instead of in this process
#
# Both elbow() calls start from the same seed, so they fit the same centers
# (checked); the ratio of their medians is the cost of the criteria. The
# pass alone is also timed, against one Lloyd pass on the same blocks.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
N <- as.numeric(opt("--n", "1e6"))
P <- as.integer(opt("--p", "16"))
K <- as.integer(opt("--k", "16"))
reps <- as.integer(opt("--reps", "3"))
threads <- opt("--threads", NA)
workers <- opt("--workers", NA)

source(file.path("bench", "bench_lib.R"))
installed <- bench_library("src/kernels/criteria.h")
lib <- installed$lib
work <- installed$work
suppressPackageStartupMessages(library(blockmeans))
bm <- asNamespace("blockmeans")
threads <- if (is.na(threads)) blockmeans_threads() else as.integer(threads)
workers <- if (is.na(workers)) NULL else as.integer(workers)

elapsed <- function(expr) system.time(expr)[["elapsed"]]

set.seed(1)
means <- matrix(rnorm(K * P, sd = 4), K, P)
x <- means[sample.int(K, N, TRUE), , drop = FALSE] + matrix(rnorm(N * P), N, P)
cat(sprintf("data: %.0f x %d, a mixture of %d clusters; %d threads%s; R %s\n",
            N, P, K, threads,
            if (is.null(workers)) " in this process" else sprintf(" on %d workers", workers),
            getRversion()))

run <- function(criteria) {
  set.seed(2)
  suppressWarnings(elbow(x, k = 2:10, threads = threads, workers = workers,
                         criteria = criteria))
}
plain <- all <- numeric(reps)
for (r in seq_len(reps)) {
  plain[r] <- elapsed(a <- run("tot.withinss"))
  all[r] <- elapsed(b <- run("all"))
}
stopifnot(identical(a$tot.withinss, b$tot.withinss), identical(a$iter, b$iter))
cat(sprintf("elbow(k = 2:10): %.2f s; with criteria = \"all\": %.2f s (medians of %d)\n",
            median(plain), median(all), reps))
cat(sprintf("ratio: %.3f (target: at most 1.3)\n", median(all) / median(plain)))
print(b)

# the criteria pass alone, against one Lloyd pass, for k = 10 on the
# default blocks of this process
times <- bm$with_store(x, function(store) {
  set.seed(3)
  fit <- suppressWarnings(bm$fit_store(store, 10L, 10L, 1L, "k-means++", 0L))
  centers <- unname(fit$centers)
  pass <- median(vapply(seq_len(reps), function(i) {
    elapsed(store$pass(centers, count = FALSE))
  }, 0))
  crit <- median(vapply(seq_len(reps), function(i) {
    elapsed(store$criteria(centers))
  }, 0))
  c(pass = pass, criteria = crit)
}, threads = threads)
cat(sprintf("k = 10: one Lloyd pass %.3f s, the criteria pass %.3f s (ratio %.2f)\n",
            times[["pass"]], times[["criteria"]], times[["criteria"]] / times[["pass"]]))
