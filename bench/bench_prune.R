# Whole fits with and without distance bounds, against stats::kmeans() and
# scikit-learn, and the cost of the starts. A script, not a test: run it
# from the top of the repository.
#
#   Rscript bench/bench_prune.R [--n N] [--reps R] [--cases a,b,c,d]
#                               [--python PATH] [--no-sklearn] [--threads T]
#
#   --n N        rows of cases b and c (default 1e6); case a uses 0.4 N,
#                case d 2 N
#   --reps R     repetitions of the short timings (passes, starts), default 5
#   --cases      a: to convergence against stats::kmeans (overlapping
#                   mixture, 16 x 16)
#                b: to convergence, bounds on and off, scikit-learn elkan
#                   and lloyd (well separated and overlapping, 16 x 16)
#                c: a pass the bounds cannot help (uniform, 64 x 64)
#                d: starts: k-means++ and k-means|| against one pass
#                   (20 x 20)
#   --threads T  scikit-learn's threads for a second run (default 15)
#
# Whole fits run once each (they take seconds to minutes); their ratios
# come from the same run on the same data and start. Short timings are
# medians of R repetitions taken in turns.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
N <- as.numeric(opt("--n", "1e6"))
reps <- as.integer(opt("--reps", "5"))
cases <- strsplit(opt("--cases", "a,b,c,d"), ",")[[1]]
python <- opt("--python", "/usr/bin/python3")
sk_threads <- as.integer(opt("--threads", "15"))
use_sklearn <- !("--no-sklearn" %in% args) && file.exists(python)

source(file.path("bench", "bench_lib.R"))
installed <- bench_library("src/kernels/kernels.h")
lib <- installed$lib
work <- installed$work
suppressPackageStartupMessages(library(blockmeans))
bm <- asNamespace("blockmeans")

elapsed <- function(expr) {
  t <- system.time(expr)[["elapsed"]]
  t
}
median_time <- function(f) median(vapply(seq_len(reps), function(i) elapsed(f()), 0))

mixture <- function(n, p, k, spread) {
  means <- matrix(rnorm(k * p, sd = spread), k, p)
  means[sample.int(k, n, TRUE), , drop = FALSE] + matrix(rnorm(n * p), n, p)
}

# A fit through the driver's own loop on one in-process block, with the
# distances each pass computed.
driver_fit <- function(x, c0, prune, iter.max = 5000L, threads = 1L) {
  store <- bm$local_store(list(x), threads = threads)
  t <- elapsed(run <- bm$lloyd_run(store, c0, iter.max, NULL, prune = prune))
  store$keep()
  list(time = t, run = run, cluster = store$kept_labels()[[1L]])
}

fit_with <- function(x, c0, prune, iter.max = 5000L) {
  old <- options(blockmeans.prune = prune)
  on.exit(options(old))
  t <- elapsed(fit <- suppressWarnings(blockmeans(x, c0, iter.max = iter.max)))
  list(time = t, fit = fit)
}

# -- scikit-learn, in its own process -----------------------------------------
sklearn_script <- '
import json, sys, time
import numpy as np
from threadpoolctl import threadpool_limits
from sklearn.cluster import KMeans
n, p, k, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[6])
x = np.ascontiguousarray(np.fromfile(sys.argv[4]).reshape(p, n).T)
c0 = np.ascontiguousarray(np.fromfile(sys.argv[5]).reshape(p, k).T)
out = {}
with threadpool_limits(limits=threads):
    for alg in ("elkan", "lloyd"):
        km = KMeans(n_clusters=k, init=c0, n_init=1, max_iter=5000, tol=0,
                    algorithm=alg)
        t0 = time.perf_counter()
        km.fit(x)
        out[alg] = [time.perf_counter() - t0, int(km.n_iter_)]
print(json.dumps(out))
'
sklearn_fits <- function(x, c0, threads) {
  if (!use_sklearn) return(NULL)
  f <- file.path(work, "sk.py")
  writeLines(sklearn_script, f)
  fx <- file.path(work, "x.bin")
  fc <- file.path(work, "c.bin")
  writeBin(as.double(x), fx)
  writeBin(as.double(c0), fc)
  env <- c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
           sprintf("OMP_NUM_THREADS=%d", threads))
  out <- suppressWarnings(system2("env", c(env, python, f, nrow(x), ncol(x),
                                          nrow(c0), fx, fc, threads),
                                  stdout = TRUE, stderr = FALSE))
  unlink(c(fx, fc))
  line <- grep("^\\{", out, value = TRUE)
  if (!length(line)) return(NULL)
  num <- function(alg) {
    as.numeric(strsplit(sub(sprintf('.*"%s": \\[([^]]+)\\].*', alg), "\\1", line), ", ")[[1]])
  }
  list(elkan = num("elkan"), lloyd = num("lloyd"))
}

report <- function(...) cat(sprintf(...), "\n", sep = "")

# -- a: against stats::kmeans -------------------------------------------------
if ("a" %in% cases) {
  set.seed(1)
  n <- 0.4 * N
  x <- mixture(n, 16, 16, spread = 1)
  c0 <- x[sample.int(n, 16), ]
  ours <- fit_with(x, c0, TRUE)
  t_stats <- elapsed(ref <- suppressWarnings(
    kmeans(x, c0, iter.max = 5000L, algorithm = "Lloyd")))
  same <- identical(unname(ours$fit$cluster), ref$cluster) &&
    identical(unname(ours$fit$centers), unname(ref$centers)) &&
    identical(ours$fit$size, ref$size) && identical(ours$fit$iter, ref$iter)
  report("a. overlapping mixture %g x 16, k = 16, to convergence: %d iterations",
         n, ours$fit$iter)
  report("   blockmeans %.2f s, stats::kmeans %.2f s: %.1fx faster; cluster, centers, size, iter identical: %s",
         ours$time, t_stats, t_stats / ours$time, same)
}

# -- b: bounds on and off, scikit-learn ----------------------------------------
if ("b" %in% cases) {
  for (spread in c(5, 1)) {
    set.seed(2)
    x <- mixture(N, 16, 16, spread)
    c0 <- x[sample.int(N, 16), ]
    on <- driver_fit(x, c0, TRUE)
    off <- driver_fit(x, c0, FALSE)
    same <- identical(on$run[c("centers", "size", "iter", "converged")],
                      off$run[c("centers", "size", "iter", "converged")]) &&
      identical(on$cluster, off$cluster)
    it <- on$run$iter
    d <- on$run$distances / (N * 16)
    report("b. %s mixture %g x 16, k = 16, to convergence: %d iterations",
           if (spread > 2) "well separated" else "overlapping", N, it)
    report("   bounds on %.2f s, off %.2f s: %.1fx faster; identical: %s",
           on$time, off$time, off$time / on$time, same)
    report("   distances per pass, as a share of n k: first %.3f, median %.4f, last 10%% of passes %.4f, all passes %.4f",
           d[1], median(d), mean(tail(d, ceiling(length(d) / 10))), mean(d))
    for (th in unique(c(1L, sk_threads))) {
      ours <- if (th == 1L) on else driver_fit(x, c0, TRUE, threads = th)
      sk <- sklearn_fits(x, c0, th)
      if (is.null(sk)) next
      report("   %d thread(s): blockmeans %.2f s; scikit-learn elkan %.2f s (%d it.), lloyd %.2f s (%d it.): blockmeans %.1fx and %.1fx faster",
             th, ours$time, sk$elkan[1], sk$elkan[2], sk$lloyd[1], sk$lloyd[2],
             sk$elkan[1] / ours$time, sk$lloyd[1] / ours$time)
    }
  }
}

# -- c: a pass the bounds cannot help ------------------------------------------
if ("c" %in% cases) {
  set.seed(3)
  x <- matrix(runif(N * 64), N)
  norms <- bm$.native_norms(x)
  starts <- lapply(1:2, function(i) x[sample.int(N, 64), ])
  cl <- rep(NA_integer_, N)
  b <- numeric(2 * N)
  bm$.driver_blocks_pass(list(x), list(norms), starts[[1]], list(cl), 1L, NULL, list(b))
  # every pass jumps to fresh centers: bounds from the last pass prove nothing
  plain <- bounded <- numeric(reps)
  for (r in seq_len(reps)) {
    plain[r] <- elapsed(bm$.native_lloyd(x, norms, starts[[2]]))
    now <- starts[[1 + r %% 2]]
    before <- starts[[1 + (r - 1) %% 2]]
    bounded[r] <- elapsed(res <- bm$.driver_blocks_pass(
      list(x), list(norms), now, list(cl), 1L, before, list(b))[[1L]])
  }
  report("c. uniform %g x 64, k = 64, a pass whose bounds prove nothing (%g of %g rows scanned):",
         N, res$scanned, N)
  report("   plain pass %.3f s, bounded pass %.3f s: %+.1f%%",
         median(plain), median(bounded), 100 * (median(bounded) / median(plain) - 1))
}

# -- d: starts -----------------------------------------------------------------
if ("d" %in% cases) {
  set.seed(4)
  n <- 2 * N
  x <- mixture(n, 20, 20, spread = 3)
  store <- bm$local_store(list(x))
  norms <- bm$.native_norms(x)
  c0 <- x[sample.int(n, 20), ]
  pass <- median_time(function() bm$.native_lloyd(x, norms, c0))
  pp <- median_time(function() bm$seed_centers(store, 20L, "k-means++"))
  par <- median_time(function() bm$seed_centers(store, 20L, "k-means||"))
  report("d. starts at %g x 20, k = 20: one pass %.3f s; k-means++ %.3f s (%.1f passes); k-means|| %.3f s (%.1f passes)",
         n, pass, pp, pp / pass, par, par / pass)
}
