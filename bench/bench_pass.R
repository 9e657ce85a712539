# Speed of one Lloyd pass (the dkmeans_Lloyd routine) on one thread, against
# one iteration of stats::kmeans(algorithm = "Lloyd"), the plain scalar
# loops, each kernel path, the blockmeans() driver and, where it is
# installed, scikit-learn's KMeans(algorithm = "lloyd"). A script, not a
# test: run it from the top of the repository.
#
#   Rscript bench/bench_pass.R [--reps N] [--quick] [--cases I,J]
#                              [--threads 1,15] [--blas-dir DIR]
#                              [--python PATH] [--no-sklearn]
#
#   --reps N      repetitions per timing (the median is printed), default 5
#   --quick       the two smallest cases only
#   --cases I,J   only these of the four cases (1 to 4, in the order below)
#   --threads T   also the driver's pass on T threads (a list: 1,15), on
#                 each vector path (options(blockmeans.isa = )), against
#                 scikit-learn on as many threads
#   --blas-dir D  a directory with an optimised libblas.so.3 for Python's
#                 scikit-learn (put first on its LD_LIBRARY_PATH)
#   --python P    the Python that has scikit-learn, default /usr/bin/python3
#
# The package is installed from this checkout into a temporary library; a
# helper library (bench/pass_paths.cpp, built with R CMD SHLIB from the same
# kernel sources) reaches the individual paths and the plain loops. Every
# figure of one case comes from the same run, on the same data and start.
# Each repetition times the register-only peak, the pass, the paths and the
# fits in turns, and each ratio is the median of per-repetition ratios: a
# shared machine has slow spells that last minutes and would otherwise fall
# on one side of a ratio only. The plain loops (slow) and scikit-learn (in
# its own process) run after the repetitions, so x_literal and x_sklearn are
# ratios of medians.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
reps <- as.integer(opt("--reps", "5"))
quick <- "--quick" %in% args
blas_dir <- opt("--blas-dir", "")
python <- opt("--python", "/usr/bin/python3")
use_sklearn <- !("--no-sklearn" %in% args) && file.exists(python)
threads <- setdiff(as.integer(strsplit(opt("--threads", "1"), ",")[[1]]), 1L)

root <- normalizePath(".")

# -- the package, from this checkout --------------------------------------
source(file.path("bench", "bench_lib.R"))
installed <- bench_library("src/kernels/kernels.h")
lib <- installed$lib
work <- installed$work
suppressPackageStartupMessages(library(blockmeans))

# -- the helper library ----------------------------------------------------
helper <- file.path(work, "helper")
for (d in c("bench", "src/kernels", "tests/native")) {
  dir.create(file.path(helper, d), recursive = TRUE)
}
stopifnot(
  file.copy(file.path(root, "bench", "pass_paths.cpp"),
            file.path(helper, "bench")),
  file.copy(Sys.glob(file.path(root, "src", "kernels", c("*.h", "*.cpp"))),
            file.path(helper, "src", "kernels")),
  file.copy(file.path(root, "tests", "native", "reference.h"),
            file.path(helper, "tests", "native"))
)
old <- setwd(helper)
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", "bench/pass_paths.so",
                    "bench/pass_paths.cpp", Sys.glob("src/kernels/*.cpp")),
                  stdout = file.path(work, "shlib.log"),
                  stderr = file.path(work, "shlib.log"))
setwd(old)
if (status != 0) {
  cat(readLines(file.path(work, "shlib.log")), sep = "\n")
  stop("building the helper library failed")
}
dyn.load(file.path(helper, "bench", "pass_paths.so"))

isa <- .Call("bench_isa")
paths <- .Call("bench_paths")
# the vector paths the driver is timed on with threads
wide <- intersect(c("avx512", "avx2"), paths)

# -- timing helpers --------------------------------------------------------
now <- function() as.numeric(Sys.time())

# One pass of the package's routine on fresh copies of centers, cl and nc.
pass_once <- function(x, norms, c0) {
  centers <- c0 + 0
  cl <- integer(nrow(x))
  nc <- integer(nrow(c0))
  t0 <- now()
  .Call("dkmeans_Lloyd", x, norms, centers, cl, nc, PACKAGE = "blockmeans")
  now() - t0
}

# One pass of the driver on `nt` threads with the kernel path `isa`, bounds
# off.
driver_once <- function(x, norms, c0, nt, isa) {
  old <- options(blockmeans.isa = isa)
  on.exit(options(old))
  cl <- integer(nrow(x))
  t0 <- now()
  blockmeans:::.driver_pass(x, norms, c0, cl, nt)
  now() - t0
}

# One pass of a named path of the helper (timed inside it).
path_once <- function(x, norms, c0, path) {
  .Call("bench_pass", x, norms, c0 + 0, integer(nrow(x)), integer(nrow(c0)),
        path)
}

# One fit's time and the iterations it ran.
fit_run <- function(fit, m) {
  t0 <- now()
  iters <- fit(m)
  c(time = now() - t0, iters = iters)
}

kmeans_fit <- function(x, c0) {
  function(m) {
    suppressWarnings(stats::kmeans(x, c0, iter.max = m,
                                   algorithm = "Lloyd"))$iter
  }
}

driver_fit <- function(x, c0) {
  function(m) {
    fit <- suppressWarnings(blockmeans::blockmeans(x, c0, iter.max = m))
    min(fit$iter, m)
  }
}

# The timings of one case, in turns: each repetition times the package's
# pass, each path, and one iteration of stats::kmeans and of the driver (the
# difference of fits limited to 1 and 4 iterations, divided by the
# iterations between them). A slow spell of the shared machine then hits the
# figures of one repetition alike; ratios are taken within each repetition,
# then their median. Returns a matrix with one column per repetition.
time_case <- function(x, norms, c0) {
  fits <- list(kmeans = kmeans_fit(x, c0))
  if (exists("blockmeans", asNamespace("blockmeans"))) {
    fits$driver <- driver_fit(x, c0)
  }
  # warm-up: first-touch and allocation costs stay out of the figures
  pass_once(x, norms, c0)
  for (f in fits) fit_run(f, 1L)
  per_iteration <- function(f) {
    a <- fit_run(f, 1L)
    b <- fit_run(f, 4L)
    di <- b[["iters"]] - a[["iters"]]
    if (di <= 0) NA_real_ else (b[["time"]] - a[["time"]]) / di
  }
  one <- function() {
    c(peak = .Call("bench_triple_peak", 2L),
      package = pass_once(x, norms, c0),
      vapply(paths, function(pa) path_once(x, norms, c0, pa), numeric(1)),
      unlist(lapply(threads, function(nt) {
        vapply(setNames(wide, paste0(wide, "_", nt)),
               function(pa) driver_once(x, norms, c0, nt, pa), numeric(1))
      })),
      vapply(fits, function(f) {
        tryCatch(per_iteration(f), error = function(e) NA_real_)
      }, numeric(1)))
  }
  t <- replicate(reps, one())
  if (!"driver" %in% rownames(t)) {
    t <- rbind(t, driver = NA_real_)
  }
  t
}

# -- scikit-learn ------------------------------------------------------------
sklearn_script <- '
import json, sys, time
import numpy as np
from threadpoolctl import threadpool_limits, threadpool_info
from sklearn.cluster import KMeans
n, p, k = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
reps = int(sys.argv[6])
nt = int(sys.argv[7])
# R writes column by column; KMeans wants C order, converted once here
x = np.ascontiguousarray(np.fromfile(sys.argv[4]).reshape(p, n).T)
c0 = np.ascontiguousarray(np.fromfile(sys.argv[5]).reshape(p, k).T)
def run(m):
    km = KMeans(n_clusters=k, init=c0, n_init=1, max_iter=m, tol=0,
                algorithm="lloyd")
    t0 = time.perf_counter()
    km.fit(x)
    return time.perf_counter() - t0, km.n_iter_
with threadpool_limits(limits=nt):
    info = [{kk: d.get(kk) for kk in ("internal_api", "version", "architecture", "num_threads", "filepath")} for d in threadpool_info()]
    run(1)  # warm-up
    ra = [run(1) for _ in range(reps)]
    rb = [run(4) for _ in range(reps)]
med = lambda v: float(np.median(v))
di = med([r[1] for r in rb]) - med([r[1] for r in ra])
it = (med([r[0] for r in rb]) - med([r[0] for r in ra])) / di if di > 0 else float("nan")
print(json.dumps({"iteration": it, "threadpools": info}))
'
sklearn_file <- file.path(work, "sklearn_iter.py")
writeLines(sklearn_script, sklearn_file)

sklearn_iteration <- function(x, c0, nt = 1L) {
  if (!use_sklearn) return(list(iteration = NA_real_, pools = NULL))
  fx <- file.path(work, "x.bin")
  fc <- file.path(work, "c.bin")
  writeBin(as.double(x), fx)
  writeBin(as.double(c0), fc)
  # OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE slow a current OpenBLAS down:
  # unset for this command only
  env <- c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
           paste0("OMP_NUM_THREADS=", nt))
  if (nzchar(blas_dir)) env <- c(env, paste0("LD_LIBRARY_PATH=", blas_dir))
  out <- suppressWarnings(system2("env", c(env, python, sklearn_file,
                                          nrow(x), ncol(x), nrow(c0), fx, fc,
                                          max(2L, reps %/% 2L), nt),
                                  stdout = TRUE, stderr = FALSE))
  unlink(c(fx, fc))
  line <- grep("^\\{", out, value = TRUE)
  if (!length(line)) return(list(iteration = NA_real_, pools = NULL))
  it <- as.numeric(sub('.*"iteration": ([^,]+),.*', "\\1", line))
  pools <- sub('.*"threadpools": ', "", line)
  list(iteration = it, pools = sub("\\}$", "", pools))
}

# -- data --------------------------------------------------------------------
make_data <- function(n, p, k, kind) {
  if (kind == "uniform") return(matrix(runif(n * p), n, p))
  # well separated: means far apart against unit noise
  means <- matrix(rnorm(k * p, sd = 10), k, p)
  means[sample.int(k, n, replace = TRUE), , drop = FALSE] +
    matrix(rnorm(n * p), n, p)
}

# -- the cases ---------------------------------------------------------------
cases <- list(c(1e6, 16, 16), c(1e6, 32, 32), c(1e6, 64, 64), c(2e5, 8, 256))
if (quick) cases <- cases[c(1, 4)]
only <- opt("--cases", "")
if (nzchar(only)) cases <- cases[as.integer(strsplit(only, ",")[[1]])]

peak <- .Call("bench_triple_peak", 5L)
cat(sprintf("kernel path chosen by the package: %s; %d repetitions, medians\n",
            isa, reps))
if (!is.na(peak)) {
  cat(sprintf(paste(if ("avx512" %in% paths) "AVX-512" else "AVX2",
                    "sub-multiply-add peak (register-only loop): %.2f G",
                    "terms/s at the start; of_peak uses the peak measured",
                    "in each repetition\n"), peak / 1e9))
}

rows <- list()
pools_seen <- NULL
set.seed(42)
for (cs in cases) for (kind in c("uniform", "mixture")) {
  n <- cs[1]; p <- cs[2]; k <- cs[3]
  x <- make_data(n, p, k, kind)
  c0 <- x[sample.int(n, k), , drop = FALSE]
  norms <- .Call("calculate_norm", x, numeric(n), PACKAGE = "blockmeans")
  gc()

  tm <- time_case(x, norms, c0)
  med <- function(row) median(tm[row, ], na.rm = TRUE)
  ratio <- function(num, den) median(tm[num, ] / tm[den, ], na.rm = TRUE)
  pass <- med("package")
  path_s <- vapply(paths, med, numeric(1))
  literal <- median(replicate(max(1L, reps %/% 2L),
                              path_once(x, norms, c0, "literal")))
  skip <- .Call("bench_skip_share", x, norms, c0)
  km <- med("kmeans")
  drv <- med("driver")
  sk <- sklearn_iteration(x, c0)
  if (!is.null(sk$pools)) pools_seen <- sk$pools

  terms <- n * p * k
  r <- data.frame(
    case = sprintf("%g,%d,%d", n, p, k), data = kind,
    pass_s = pass,
    G_terms_s = terms / pass / 1e9,
    peak_G = med("peak") / 1e9,
    of_peak = median(terms / tm["package", ] / tm["peak", ]),
    skipped = skip,
    kmeans_iter_s = km, x_kmeans = ratio("kmeans", "package"),
    x_literal = literal / pass,
    sse2_x_kmeans = if ("sse2" %in% paths) ratio("kmeans", "sse2") else NA,
    scalar_x_kmeans = ratio("kmeans", "scalar"),
    sklearn_iter_s = sk$iteration, x_sklearn = sk$iteration / pass,
    driver_iter_s = drv, driver_over_pass = ratio("driver", "package"),
    check.names = FALSE
  )
  for (pa in paths) r[[paste0(pa, "_s")]] <- path_s[[pa]]
  r$literal_s <- literal
  # the widest path against AVX2, one thread, within each repetition
  if (length(wide) == 2L) r$avx512_x_avx2 <- ratio("avx2", "avx512")
  for (nt in threads) {
    best <- paste0(wide[1], "_", nt)
    r[[paste0("pass_", nt, "t_s")]] <- med(best)
    if (length(wide) == 2L) {
      r[[paste0("avx512_x_avx2_", nt, "t")]] <- ratio(paste0("avx2_", nt),
                                                      best)
    }
    skt <- sklearn_iteration(x, c0, nt)
    r[[paste0("sklearn_", nt, "t_s")]] <- skt$iteration
    r[[paste0("x_sklearn_", nt, "t")]] <- skt$iteration / med(best)
  }
  print(format(r, digits = 3), row.names = FALSE)
  rows[[length(rows) + 1L]] <- r
  rm(x); gc()
}

cat("\nSummary (x_*: how many times faster the pass is than the other)\n")
all <- do.call(rbind, rows)
print(format(all[, c("case", "data", "pass_s", "G_terms_s", "peak_G", "of_peak",
                     "skipped", "x_kmeans", "sse2_x_kmeans", "x_literal",
                     "x_sklearn", "driver_over_pass")], digits = 3),
      row.names = FALSE)
more <- grep("avx512_x_avx2|_[0-9]+t(_s)?$", names(all), value = TRUE)
if (length(more)) {
  cat("\nThe widest path against AVX2, and on threads (the driver's pass,",
      "bounds off) against scikit-learn on as many\n")
  print(format(all[, c("case", "data", more)], digits = 3), row.names = FALSE)
}
if (!is.null(pools_seen)) {
  cat("\nscikit-learn thread pools (threadpoolctl, limited to 1 thread):\n",
      pools_seen, "\n", sep = "")
} else if (use_sklearn) {
  cat("\nscikit-learn: not available with", python, "\n")
}
if (!exists("blockmeans", asNamespace("blockmeans"))) {
  cat("blockmeans() is not in this checkout: no driver figures\n")
}
unlink(work, recursive = TRUE)
