# Speed of the driver's threaded pass against the thread count, against
# scikit-learn's Lloyd iteration on as many threads, of the single-threaded
# pass against n (the cost per row must not depend on n), and of a whole fit
# on threads against one on worker processes, with its peak memory; where
# the time of a fit goes (store, passes, seeding, sums, other) on each
# thread count, and the same data as one matrix or 128 blocks.
# A script, not a test: run it from the top of the repository.
#
#   Rscript bench/bench_threads.R [--reps N] [--threads 1,2,4,8,15]
#                                 [--shapes 1e6:32:32,1e7:16:16]
#                                 [--sizes 1e6,1048576,4e6,8e6]
#                                 [--sklearn 1e6:16:16,1e6:32:32,1e6:64:64]
#                                 [--fit 1e6:32:32] [--blas-dir DIR]
#                                 [--python PATH] [--skip PARTS]
#                                 [--converged 1e6:16:16,2e5:8:256:2]
#                                 [--seeding 2e6:20:20]
#                                 [--conv-reps 1]
#
# Each figure is the median of N passes (default 5) from the same centers,
# the settings compared timed in turns; ratios are taken against threads =
# 1 (or the first n) in the same run. --skip takes a
# comma-separated list of scaling, sklearn, rows, fit, breakdown,
# sklearn-converged (the converged fits of scikit-learn). --blas-dir and
# --python are those of bench_pass.R (an optimised libblas.so.3 for
# scikit-learn, and the Python that has it).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
reps <- as.integer(opt("--reps", "5"))
threads <- as.integer(strsplit(opt("--threads", "1,2,4,8,15"), ",")[[1]])
shapes <- strsplit(strsplit(opt("--shapes", "1e6:32:32,1e7:16:16"), ",")[[1]], ":")
sizes <- as.numeric(strsplit(opt("--sizes", "1e6,1048576,4e6,8e6"), ",")[[1]])
sk_shapes <- strsplit(strsplit(opt("--sklearn", "1e6:16:16,1e6:32:32,1e6:64:64"), ",")[[1]], ":")
fit_shape <- as.numeric(strsplit(opt("--fit", "1e6:32:32"), ":")[[1]])
blas_dir <- opt("--blas-dir", "")
python <- opt("--python", "/usr/bin/python3")
skip <- strsplit(opt("--skip", ""), ",")[[1]]
top <- max(threads)

root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "src", "kernels", "threads.h")))
lib <- file.path(tempfile("bench-"), "lib")
if (system2("bash", c(file.path(root, "tools", "build-lib.sh"), lib)) != 0) {
  stop("installing the package failed")
}
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(blockmeans))
ns <- asNamespace("blockmeans")

time_pass <- function(x, norms, C, t) {
  cl <- rep(NA_integer_, nrow(x))
  ns$.driver_pass(x, norms, C, cl, t) # warm up
  median(vapply(seq_len(reps), function(r) {
    system.time(ns$.driver_pass(x, norms, C, cl, t))[["elapsed"]]
  }, numeric(1)))
}

# One pass per setting in turns, `reps` rounds: a shared machine has slow
# spells that last minutes, which would otherwise fall on one setting only.
# Returns the median seconds of each setting.
in_turns <- function(settings) {
  cls <- lapply(settings, function(st) rep(NA_integer_, nrow(st$x)))
  for (i in seq_along(settings)) {
    st <- settings[[i]]
    ns$.driver_pass(st$x, st$norms, st$C, cls[[i]], st$t)
  }
  times <- matrix(NA_real_, reps, length(settings))
  for (r in seq_len(reps)) for (i in seq_along(settings)) {
    st <- settings[[i]]
    times[r, i] <- system.time(
      ns$.driver_pass(st$x, st$norms, st$C, cls[[i]], st$t))[["elapsed"]]
  }
  apply(times, 2, median)
}

cat(sprintf("%d cores, load average %s\n", parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
if (!"scaling" %in% skip) for (s in shapes) {
  n <- as.numeric(s[1]); p <- as.integer(s[2]); k <- as.integer(s[3])
  set.seed(1)
  x <- runif(n * p)
  dim(x) <- c(n, p)
  C <- x[sample.int(n, k), , drop = FALSE]
  norms <- ns$.driver_norms(x, top)
  e <- in_turns(lapply(threads, function(t) {
    list(x = x, norms = norms, C = C, t = t)
  }))
  for (i in seq_along(threads)) {
    cat(sprintf("pass n=%g p=%d k=%d threads=%2d: %8.1f ms  x%.2f\n",
                n, p, k, threads[i], 1000 * e[i], e[1] / e[i]))
  }
  rm(x); gc()
}

# the cost per row against n, one thread (where 4 KiB aliasing showed), the
# sizes in turns
if (!"rows" %in% skip) for (pk in list(c(32L, 32L), c(64L, 64L))) {
  settings <- lapply(sizes, function(n) {
    set.seed(2)
    x <- runif(n * pk[1])
    dim(x) <- c(n, pk[1])
    list(x = x, norms = ns$.driver_norms(x, top),
         C = x[sample.int(n, pk[2]), , drop = FALSE], t = 1L)
  })
  e <- in_turns(settings) / sizes * 1e9
  for (i in seq_along(sizes)) {
    cat(sprintf("per row n=%-9g p=%d k=%d: %7.1f ns  x%.2f of n=%g\n",
                sizes[i], pk[1], pk[2], e[i], e[i] / e[1], sizes[1]))
  }
  rm(settings); gc()
}

# scikit-learn's Lloyd iteration on `top` threads (the time of 4 iterations
# less that of 1, over 3), against our pass on as many
sk_script <- tempfile(fileext = ".py")
writeLines('
import json, sys, time
import numpy as np
from threadpoolctl import threadpool_limits, threadpool_info
from sklearn.cluster import KMeans
n, p, k, t = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[6])
x = np.ascontiguousarray(np.fromfile(sys.argv[4]).reshape(p, n).T)
c0 = np.ascontiguousarray(np.fromfile(sys.argv[5]).reshape(p, k).T)
def run(m):
    km = KMeans(n_clusters=k, init=c0, n_init=1, max_iter=m, tol=0, algorithm="lloyd")
    t0 = time.perf_counter(); km.fit(x); return time.perf_counter() - t0, km.n_iter_
with threadpool_limits(limits=t):
    info = [{kk: d.get(kk) for kk in ("internal_api", "version", "num_threads", "filepath")} for d in threadpool_info()]
    run(1)
    ra = [run(1) for _ in range(3)]; rb = [run(4) for _ in range(3)]
med = lambda v: float(np.median(v))
di = med([r[1] for r in rb]) - med([r[1] for r in ra])
print(json.dumps({"iteration": (med([r[0] for r in rb]) - med([r[0] for r in ra])) / di if di > 0 else float("nan"), "threadpools": info}))
', sk_script)
if (!"sklearn" %in% skip && file.exists(python)) for (s in sk_shapes) {
  n <- as.numeric(s[1]); p <- as.integer(s[2]); k <- as.integer(s[3])
  set.seed(3)
  x <- runif(n * p)
  dim(x) <- c(n, p)
  C <- x[sample.int(n, k), , drop = FALSE]
  fx <- tempfile(); fc <- tempfile()
  writeBin(as.double(x), fx); writeBin(as.double(C), fc)
  env <- c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
           sprintf("OMP_NUM_THREADS=%d", top))
  if (nzchar(blas_dir)) env <- c(env, paste0("LD_LIBRARY_PATH=", blas_dir))
  out <- suppressWarnings(system2("env", c(env, python, sk_script, format(n, scientific = FALSE), p, k,
                                          fx, fc, top), stdout = TRUE))
  unlink(c(fx, fc))
  line <- grep("^\\{", out, value = TRUE)
  it <- if (length(line)) as.numeric(sub('.*"iteration": ([^,]+),.*', "\\1", line)) else NA
  ours <- time_pass(x, ns$.driver_norms(x, top), C, top)
  cat(sprintf("n=%g p=%d k=%d on %d threads: our pass %.1f ms, scikit-learn iteration %.1f ms: sklearn / ours = %.2f\n",
              n, p, k, top, 1000 * ours, 1000 * it, it / ours))
  if (length(line)) cat("  threadpools:", sub('.*"threadpools": ', "", line), "\n")
  rm(x); gc()
}

# A whole fit, iter.max = 20, on `top` threads against one on `top` worker
# processes, each in its own R process: time and peak memory (VmHWM) beside
# the data's size.
if (!"fit" %in% skip) {
  fit_one <- function(how) {
    code <- sprintf('
      .libPaths(c("%s", .libPaths())); library(blockmeans)
      n <- %g; p <- %d; k <- %d
      set.seed(4); x <- runif(n * p); dim(x) <- c(n, p)
      C0 <- x[sample.int(n, k), , drop = FALSE]
      hwm <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
        grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024
      before <- hwm()
      t <- system.time(fit <- suppressWarnings(blockmeans(x, C0, iter.max = 20, %s)))[["elapsed"]]
      cat(sprintf("%%s %%.2f %%.0f %%.0f %%d\\n", "%s", t, before, hwm(), fit$iter))',
      lib, fit_shape[1], as.integer(fit_shape[2]), as.integer(fit_shape[3]),
      how, how)
    f <- tempfile(fileext = ".R")
    writeLines(code, f)
    out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE)
    strsplit(tail(out, 1), " ")[[1]]
  }
  data_mb <- prod(fit_shape) / fit_shape[3] * 8 / 2^20
  res <- list(fit_one(sprintf("threads = %d", top)),
              fit_one(sprintf("workers = %d, threads = 1", top)))
  for (r in res) {
    cat(sprintf("fit n=%g p=%g k=%g %s: %s s, %s iterations, peak RSS %s MiB (%s MiB before the fit; data %.0f MiB)\n",
                fit_shape[1], fit_shape[2], fit_shape[3], paste(r[1:(length(r) - 4)], collapse = " "),
                r[length(r) - 3], r[length(r)], r[length(r) - 1], r[length(r) - 2], data_mb))
  }
}

# Where the time of a fit goes, on each of --threads, data of the --fit
# shape (a mixture of k overlapping Gaussians). Columns (seconds, medians):
#   fit      a 5-iteration fit from given centers, blockmeans() as a user
#            calls it (and, after "x", its speed-up over one thread);
#   store    making the store: the row norms, with the finiteness check;
#   passes   the fit's 5 iterations (lloyd_run(): each pass one native
#            call with the means combined, distance bounds as the fit uses
#            them unless options(blockmeans.prune = FALSE));
#   wss      the within-SS of one start (store$wss());
#   totss    the total SS alone: on one thread the fit takes it after the
#            passes; on more it runs on a thread of its own beside them
#            ("beside": not counted, any wait for it falls in "other");
#   other    the fit less all of the above (R's work between the steps,
#            waits);
#   outside  wss + other (+ totss on one thread): the work of the fit
#            outside its passes and the store, also as a share of one
#            single-thread pass (the first --threads count's).
# Then a k-means++ and a k-means|| start (also in passes of the same thread
# count), and 20 iterations on the same rows as one matrix and as 128
# blocks.
if (!"breakdown" %in% skip) {
  n <- fit_shape[1]; p <- as.integer(fit_shape[2]); k <- as.integer(fit_shape[3])
  set.seed(5)
  mu <- matrix(rnorm(k * p, sd = 2), k)
  x <- mu[sample.int(k, n, TRUE), ] + rnorm(n * p)
  C0 <- x[sample.int(n, k), , drop = FALSE]
  blocks <- ns$split_rows(x, ceiling(n / 128))
  med <- function(f, r = 5) median(vapply(seq_len(r), function(i) system.time(f())[["elapsed"]], 0))
  prune <- ns$use_pruning()
  fit1 <- NA_real_
  pass1 <- NA_real_
  for (t in unique(threads)) {
    store_t <- med(function() ns$local_store(ns$as_blocks(x, check = FALSE), t))
    store <- ns$local_store(list(x), t)
    plain_t <- med(function() { store$reset(); for (i in 1:5) ns$store_pass(store, C0) }) / 5
    pass_t <- med(function() ns$lloyd_run(store, C0, 5L, NULL, prune = prune))
    if (is.na(pass1)) pass1 <- plain_t
    pp <- med(function() { set.seed(1); ns$seed_centers(store, k, "k-means++") }, 3)
    par <- med(function() { set.seed(1); ns$seed_centers(store, k, "k-means||") }, 3)
    wss_t <- med(function() store$wss(C0))
    tot_t <- if (t == 1L) med(function() ns$block_totss(x)) else
      med(function() sum(ns$.native_squares_finish(ns$.native_squares_start(list(x)))))
    store$close()
    fit_t <- med(function() suppressWarnings(blockmeans(x, C0, iter.max = 5, threads = t)), 7)
    if (is.na(fit1)) fit1 <- fit_t
    other <- fit_t - store_t - pass_t - wss_t - if (t == 1L) tot_t else 0
    outside <- wss_t + other + if (t == 1L) tot_t else 0
    cat(sprintf(paste0("breakdown n=%g p=%d k=%d threads=%2d: fit(5 it) %.3f s (x%.2f) = store %.3f + ",
                       "passes %.3f (one plain pass %.3f) + within-SS %.3f + totss %.3f%s + other %.3f; ",
                       "outside %.3f s (%.2f of a one-thread pass); ",
                       "k-means++ %.3f s (%.1f passes), k-means|| %.3f s (%.1f passes)\n"),
                n, p, k, t, fit_t, fit1 / fit_t, store_t, pass_t, plain_t, wss_t, tot_t,
                if (t == 1L) "" else " (beside)", other, outside, outside / pass1,
                pp, pp / plain_t, par, par / plain_t))
    one <- med(function() suppressWarnings(blockmeans(x, C0, iter.max = 20, threads = t)), 3)
    many <- med(function() suppressWarnings(blockmeans(blocks, C0, iter.max = 20, threads = t)), 3)
    cat(sprintf("  20 iterations threads=%2d: one matrix %.3f s, 128 blocks %.3f s (x%.2f)\n",
                t, one, many, many / one))
  }
  rm(x, blocks); gc()
}

# Converged fits from the same start (a mixture of k overlapping
# Gaussians), once each on 1, 8 and `top` threads and on the default
# (blockmeans_threads()): --converged n:p:k[:sd],... (sd: the spread of the
# mixture's means against the unit noise, default 1.5; smaller overlaps
# more and takes more iterations). Then scikit-learn's Lloyd
# fit from the same start to convergence (tol = 0) on `top` threads, as
# the scikit-learn part above runs it, against ours on `top` threads.
# --conv-reps R: each of ours the median of R fits, taken in turns.
sk_conv_script <- tempfile(fileext = ".py")
writeLines('
import json, sys, time
import numpy as np
from threadpoolctl import threadpool_limits
from sklearn.cluster import KMeans
n, p, k, t = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[6])
x = np.ascontiguousarray(np.fromfile(sys.argv[4]).reshape(p, n).T)
c0 = np.ascontiguousarray(np.fromfile(sys.argv[5]).reshape(p, k).T)
with threadpool_limits(limits=t):
    km = KMeans(n_clusters=k, init=c0, n_init=1, max_iter=300, tol=0, algorithm="lloyd")
    t0 = time.perf_counter(); km.fit(x); e = time.perf_counter() - t0
print(json.dumps({"seconds": e, "n_iter": int(km.n_iter_)}))
', sk_conv_script)
conv <- opt("--converged", "")
conv_reps <- as.integer(opt("--conv-reps", "1"))
if (nzchar(conv)) for (s in strsplit(strsplit(conv, ",")[[1]], ":")) {
  n <- as.numeric(s[1]); p <- as.integer(s[2]); k <- as.integer(s[3])
  spread <- if (length(s) > 3L) as.numeric(s[4]) else 1.5
  set.seed(6)
  mu <- matrix(rnorm(k * p, sd = spread), k)
  x <- mu[sample.int(k, n, TRUE), ] + rnorm(n * p)
  C0 <- x[sample.int(n, k), , drop = FALSE]
  def <- blockmeans_threads()
  counts <- c(unique(c(1L, 8L, top)), NA) # NA: the default
  fits <- list()
  times <- replicate(conv_reps, vapply(seq_along(counts), function(j) {
    t <- if (is.na(counts[j])) NULL else counts[j]
    system.time(fits[[j]] <<- suppressWarnings(
      blockmeans(x, C0, iter.max = 300, threads = t)))[["elapsed"]]
  }, 0))
  times <- apply(matrix(times, length(counts)), 1, median)
  e <- times[-length(times)]
  e_def <- times[length(times)]
  f <- fits[[1L]]
  same <- all(vapply(fits[-1L], identical, TRUE, f))
  cat(sprintf("converged n=%g p=%d k=%d sd=%g, %d iterations: %s s on 1/8/%d threads (x%.2f, x%.2f), default %d threads %.2f s (8 / default x%.2f)%s\n",
              n, p, k, spread, f$iter, paste(sprintf("%.2f", e), collapse = "/"), top,
              e[1] / e[2], e[1] / e[length(e)], def, e_def, e[2] / e_def,
              if (same) "" else " (FITS DIFFER ACROSS THREADS)"))
  if (!"sklearn-converged" %in% skip && file.exists(python)) {
    fx <- tempfile(); fc <- tempfile()
    writeBin(as.double(x), fx); writeBin(as.double(C0), fc)
    env <- c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
             sprintf("OMP_NUM_THREADS=%d", top))
    if (nzchar(blas_dir)) env <- c(env, paste0("LD_LIBRARY_PATH=", blas_dir))
    out <- suppressWarnings(system2("env", c(env, python, sk_conv_script,
                                            format(n, scientific = FALSE), p, k,
                                            fx, fc, top), stdout = TRUE))
    unlink(c(fx, fc))
    line <- grep("^\\{", out, value = TRUE)
    if (length(line)) {
      sk_s <- as.numeric(sub('.*"seconds": ([^,}]+).*', "\\1", line))
      sk_it <- as.integer(sub('.*"n_iter": ([0-9]+).*', "\\1", line))
      cat(sprintf("  scikit-learn lloyd on %d threads: %.2f s, %d iterations (ours %d): sklearn / ours = %.2f\n",
                  top, sk_s, sk_it, f$iter, sk_s / e[length(e)]))
    } else {
      cat("  scikit-learn failed:", out, sep = "\n  ")
    }
  }
  rm(x, fits, f); gc()
}

# The starts alone, --seeding n:p:k,...: a k-means++ and a k-means|| start
# (seed_centers() on a store of one matrix, a mixture of k Gaussians) in
# passes of store_pass() on as many threads, on 1 and `top` threads; the
# three timed in turns, `reps` rounds, medians.
seeding <- opt("--seeding", "")
if (nzchar(seeding)) for (s in strsplit(strsplit(seeding, ",")[[1]], ":")) {
  n <- as.numeric(s[1]); p <- as.integer(s[2]); k <- as.integer(s[3])
  set.seed(5)
  mu <- matrix(rnorm(k * p, sd = 2), k)
  x <- mu[sample.int(k, n, TRUE), ] + rnorm(n * p)
  C0 <- x[sample.int(n, k), , drop = FALSE]
  for (t in unique(c(1L, top))) {
    store <- ns$local_store(list(x), t)
    jobs <- list(
      pass = function() ns$store_pass(store, C0),
      pp = function() { set.seed(1); ns$seed_centers(store, k, "k-means++") },
      par = function() { set.seed(1); ns$seed_centers(store, k, "k-means||") })
    for (f in jobs) f() # warm up
    e <- matrix(NA_real_, reps, length(jobs))
    for (r in seq_len(reps)) for (j in seq_along(jobs)) {
      e[r, j] <- system.time(jobs[[j]]())[["elapsed"]]
    }
    e <- apply(e, 2, median)
    cat(sprintf(paste0("starts n=%g p=%d k=%d threads=%2d: pass %.4f s, k-means++ %.3f s ",
                       "(%.1f passes), k-means|| %.3f s (%.1f passes)\n"),
                n, p, k, t, e[1], e[2], e[2] / e[1], e[3], e[3] / e[1]))
    store$close()
  }
  rm(x); gc()
}
