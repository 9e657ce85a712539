# Lloyd iterations with the blocks on 1, 2, 4, 8 and (the number of cores)
# local workers against the same blocks in this process, on 1 thread and on
# one thread per core; then a whole 1-iteration fit on 4 workers, start-up
# included, against the same fit in this process; then the fixed cost of
# an iteration at 10,000 rows.
#
#   R_LIBS=<library with blockmeans> Rscript bench/bench_workers.R [n] [passes] [rounds]
#
# BENCH_ENGINES (default "started,psock,psock-nodelay,mirai") picks the
# kinds of workers: started by blockmeans (`workers = W`: forks of this
# process where there is fork), a PSOCK cluster as makePSOCKcluster()
# makes it, one with TCP_NODELAY on both ends, and a mirai cluster (when
# mirai is installed). "started-rscript" (workers started as new R
# processes, options(blockmeans.fork = FALSE)) and "started-delay" (forks
# without TCP_NODELAY) can be added. `Rscript bench/bench_workers.R 1e4`
# gives the fixed cost of an iteration.
#
# n rows (default 4e6) x 32 columns, k = 32, as 128 blocks written once to
# .rds files in a temporary directory; the workers read their own files. For
# each configuration the store is loaded once and then timed over the given
# number of passes (default 7) from the same centers; the centers after the
# last pass must be identical everywhere. Prints the time per iteration, the
# speed-up against 1 worker and against this process, and the bytes one
# iteration ships (the call out to every worker, the replies back), for
# this n and for smaller ones with the same number of blocks.

suppressPackageStartupMessages({
  library(blockmeans)
  library(parallel)
})
options(width = 120)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[[1L]]) else 4e6
iters <- if (length(args) >= 2L) as.integer(args[[2L]]) else 4L
rounds <- if (length(args) >= 3L) as.integer(args[[3L]]) else 2L
p <- 32L
k <- 32L
nblocks <- 128L
cores <- parallel::detectCores()
sizes <- unique(c(1L, 2L, 4L, 8L, cores))
sizes <- sizes[sizes <= cores]
# worker processes must find the package where this process found it
lib <- dirname(getNamespaceInfo("blockmeans", "path"))
Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))

# Data: a mixture of k Gaussian clusters, one block at a time, never all of
# it here except for the in-process run.
dir <- tempfile("bench-workers")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
set.seed(1)
means <- matrix(rnorm(k * p, sd = 4), k)
block_rows <- ceiling(n / nblocks)
make_block <- function(rows) {
  means[sample.int(k, rows, TRUE), , drop = FALSE] + matrix(rnorm(rows * p), rows)
}
write_blocks <- function(n, dir) {
  rows <- diff(c(seq(0, n, by = ceiling(n / nblocks)), n))
  rows <- rows[rows > 0]
  files <- file.path(dir, sprintf("block%03d.rds", seq_along(rows)))
  for (b in seq_along(rows)) saveRDS(make_block(rows[b]), files[b], compress = FALSE)
  files
}
t0 <- proc.time()[["elapsed"]]
files <- write_blocks(n, dir)
cat(sprintf("data: %.0f rows x %d columns, k = %d, %d blocks of %d rows (%.1f s to write)\n",
            n, p, k, length(files), block_rows, proc.time()[["elapsed"]] - t0))
cat(sprintf("cores: %d; workers: %s\n\n", cores, paste(sizes, collapse = ", ")))

start_centers <- readRDS(files[1L])[seq_len(k), , drop = FALSE]

# `iters` passes from the same centers, one timing each; `path` holds the
# centers each pass started from
time_passes <- function(store, iters = get("iters", globalenv())) {
  centers <- start_centers
  secs <- numeric(iters)
  path <- list()
  for (i in seq_len(iters)) {
    path[[i]] <- centers
    t <- proc.time()[["elapsed"]]
    r <- blockmeans:::collect_passes(store$pass(centers))
    centers <- blockmeans:::combine_means(r$means, r$sizes, centers)
    secs[i] <- proc.time()[["elapsed"]] - t
  }
  list(secs = secs, centers = centers, path = path)
}

# What one pass ships: the request to each worker and each worker's reply,
# serialized as the workers that blockmeans starts send them.
pass_bytes <- function(store, centers, W) {
  tab <- get("tab", envir = environment(store$close))
  req <- list(op = "run", id = "x", seq = 1L, method = "pass",
              args = list(centers, TRUE), slot_args = NULL)
  out <- length(serialize(req, NULL, xdr = FALSE)) * W
  replies <- blockmeans:::run_slots(tab, "pass", list(centers, TRUE))
  back <- sum(vapply(replies, function(v) {
    length(serialize(list(kind = "ok", token = "host/1/1", pid = 1L, id = "x",
                          seq = 1L, value = list(`1` = v)), NULL, xdr = FALSE))
  }, numeric(1)))
  c(out = out, back = back)
}

# The workers of each configuration: "started" = workers = W (blockmeans
# starts them), "psock" = makePSOCKcluster(W) as it comes, "psock-nodelay"
# = the same with TCP_NODELAY on both ends (the recipe in ?blockmeans),
# "mirai" = mirai::make_cluster(W).
engines <- strsplit(Sys.getenv("BENCH_ENGINES", "started,psock,psock-nodelay,mirai"), ",")[[1]]
if (!requireNamespace("mirai", quietly = TRUE)) engines <- setdiff(engines, "mirai")
start_engine <- function(engine, W) {
  switch(engine,
    started = list(link = blockmeans:::open_workers(W), stop = function() NULL),
    `started-rscript` = {
      op <- options(blockmeans.fork = FALSE)
      on.exit(options(op))
      list(link = blockmeans:::open_workers(W), stop = function() NULL)
    },
    `started-delay` = list(link = without_no_delay(blockmeans:::open_workers(W)),
                           stop = function() NULL),
    psock = {
      cl <- makePSOCKcluster(W)
      list(link = blockmeans:::cluster_link(cl), stop = function() stopCluster(cl))
    },
    `psock-nodelay` = {
      op <- options(socketOptions = "no-delay")
      cl <- makePSOCKcluster(W, rscript_args = c("-e", shQuote("options(socketOptions='no-delay')")))
      options(op)
      list(link = blockmeans:::cluster_link(cl), stop = function() stopCluster(cl))
    },
    mirai = {
      cl <- mirai::make_cluster(W)
      list(link = blockmeans:::cluster_link(cl), stop = function() stopCluster(cl))
    })
}

# Forks started at once with TCP_NODELAY off on both ends (the package's
# no_delay() gives no option while they start).
without_no_delay <- function(link) {
  ns <- asNamespace("blockmeans")
  real <- get("no_delay", ns)
  unlockBinding("no_delay", ns)
  assign("no_delay", function() list(), envir = ns)
  on.exit({ assign("no_delay", real, envir = ns); lockBinding("no_delay", ns) })
  link$start()
  link
}

# Every configuration is loaded and timed once per round, on workers
# started for it; other work on the machine slows single passes, so the
# rounds spread it over all of them and the median of all passes is taken.
# (in-process: on 1 thread, and on one per core: the memory bandwidth the
# workers share)
configs <- rbind(data.frame(engine = c("in-process", "in-process-threads"), W = 0L),
                 expand.grid(engine = engines, W = sizes, stringsAsFactors = FALSE))
secs <- lapply(seq_len(nrow(configs)), function(j) numeric(0))
loads <- secs
final <- list()
bytes <- list()
for (round in seq_len(rounds)) {
  for (j in seq_len(nrow(configs))) {
    W <- configs$W[j]
    t <- proc.time()[["elapsed"]]
    if (W == 0L) {
      store <- blockmeans:::local_store(lapply(files, readRDS),
                                        if (configs$engine[j] == "in-process") 1L else cores)
    } else {
      eng <- start_engine(configs$engine[j], W)
      store <- blockmeans:::make_store(files, eng$link)
    }
    loads[[j]] <- c(loads[[j]], proc.time()[["elapsed"]] - t)
    res <- time_passes(store)
    secs[[j]] <- c(secs[[j]], res$secs)
    final[[j]] <- res$centers
    if (W > 0L && round == 1L && configs$engine[j] == engines[1L]) {
      bytes[[as.character(W)]] <- pass_bytes(store, start_centers, W)
    }
    store$close()
    rm(store)
    invisible(gc())
    if (W > 0L) {
      eng$link$close()
      eng$stop()
    }
  }
}
same <- all(vapply(final, identical, logical(1), final[[1L]]))
tab <- data.frame(
  engine = configs$engine,
  workers = configs$W,
  load_s = vapply(loads, stats::median, numeric(1)),
  min_s = vapply(secs, min, numeric(1)),
  per_iter_s = vapply(secs, stats::median, numeric(1))
)
base1 <- vapply(seq_len(nrow(tab)), function(j) {
  one <- tab$per_iter_s[tab$engine == tab$engine[j] & tab$workers == 1L]
  if (length(one)) one else NA
}, numeric(1))
tab$vs_1_worker <- base1 / tab$per_iter_s
tab$vs_in_process <- tab$per_iter_s[1L] / tab$per_iter_s
tab$efficiency <- ifelse(tab$workers > 0L, tab$vs_1_worker / tab$workers, NA)
cat(sprintf(paste("time per iteration: median (per_iter_s) and fastest (min_s) of %d",
                  "passes in %d rounds; load = starting the workers and reading the blocks\n"),
            iters * rounds, rounds))
print(format(tab, digits = 3), row.names = FALSE)
top <- tab$workers == max(sizes)
cat(sprintf("\ntarget: speed-up >= 0.75 x %d against 1 worker at %d workers: %s (%s)\n",
            max(sizes), max(sizes),
            if (all(tab$efficiency[top] >= 0.75)) "met" else "NOT met",
            paste(sprintf("%s %.2f", tab$engine[top], tab$efficiency[top]), collapse = ", ")))
cat(sprintf("in this process: %d threads are %.2f x faster than 1 (%.2f x %d)\n",
            cores, tab$per_iter_s[1L] / tab$per_iter_s[2L],
            tab$per_iter_s[1L] / tab$per_iter_s[2L] / cores, cores))
cat(sprintf("centers after %d passes identical in every configuration: %s\n\n",
            iters, same))

# bytes per iteration for this n and for smaller n with the same blocks count
cat("bytes shipped per iteration (calls out to all workers / replies back):\n")
for (W in sizes) {
  b <- bytes[[as.character(W)]]
  cat(sprintf("  n = %.0f, %d workers: out %d, back %d\n", n, W, b[["out"]], b[["back"]]))
}
W <- max(sizes)
eng <- start_engine(engines[1L], W)
small <- eng
for (m in c(n / 10, n / 100)) {
  sdir <- file.path(dir, sprintf("n%.0f", m))
  dir.create(sdir)
  sfiles <- write_blocks(m, sdir)
  store <- blockmeans:::make_store(sfiles, eng$link)
  b <- pass_bytes(store, start_centers, W)
  store$close()
  cat(sprintf("  n = %.0f, %d workers: out %d, back %d  (%d blocks)\n", m, W,
              b[["out"]], b[["back"]], length(sfiles)))
}
cat("(the bytes depend on k, p, the number of blocks and of workers, not on n)\n")
small$link$close()
invisible(small$stop())

# A whole fit of one iteration at (1e6, 32), k = 8, start-up included
# (BENCH_FIT_ROWS sets the rows): on 4 workers that the call starts (forks,
# and new R processes), on a mirai cluster made beforehand (and with its
# making and stopping counted), against the same fit in this process on 1
# thread, on 4 and on the default number, with the blocks workers get by
# default (so that every fit is the same, bit for bit); the configurations
# take turns, 5 times, and the median is taken.
fit_rows <- as.numeric(Sys.getenv("BENCH_FIT_ROWS", "1e6"))
W <- min(4L, cores)
xf <- make_block(fit_rows)
fit_once <- function(...) {
  set.seed(5)
  suppressWarnings(blockmeans(xf, 8, iter.max = 1, ...))
}
in_process <- function(...) fit_once(block_rows = blockmeans:::worker_block_rows(fit_rows), ...)
fit_configs <- list(
  `in-process, 1 thread` = function() in_process(threads = 1),
  `in-process, 4 threads` = function() in_process(threads = W),
  `in-process, default threads` = function() in_process(),
  `4 started workers (forks)` = function() fit_once(workers = W),
  `4 started workers (Rscript)` = function() {
    op <- options(blockmeans.fork = FALSE)
    on.exit(options(op))
    fit_once(workers = W)
  })
if ("mirai" %in% engines) {
  mcl <- mirai::make_cluster(W)
  fit_configs$`mirai cluster of 4, made before` <- function() fit_once(workers = mcl)
  fit_configs$`mirai cluster of 4, made and stopped too` <- function() {
    cl <- mirai::make_cluster(W)
    on.exit(stopCluster(cl))
    fit_once(workers = cl)
  }
}
fit_secs <- lapply(fit_configs, function(f) numeric(0))
fits <- list()
for (rep in 1:5) {
  for (name in names(fit_configs)) {
    t <- proc.time()[["elapsed"]]
    fits[[name]] <- fit_configs[[name]]()
    fit_secs[[name]] <- c(fit_secs[[name]], proc.time()[["elapsed"]] - t)
    invisible(gc())
  }
}
if ("mirai" %in% engines) stopCluster(mcl)
fit_med <- vapply(fit_secs, stats::median, numeric(1))
cat(sprintf("\n1-iteration fit, %.0f x %d, k = 8, total elapsed (median of 5; default threads = %d):\n",
            fit_rows, p, blockmeans_threads()))
print(format(data.frame(config = names(fit_med), seconds = fit_med,
                        vs_default_in_process = fit_med / fit_med[["in-process, default threads"]],
                        vs_4_threads = fit_med / fit_med[["in-process, 4 threads"]]),
             digits = 3), row.names = FALSE)
cat(sprintf("target: 4 started workers <= 2 x the in-process fit: %.2f x (default threads), %.2f x (4 threads): %s\n",
            fit_med[["4 started workers (forks)"]] / fit_med[["in-process, default threads"]],
            fit_med[["4 started workers (forks)"]] / fit_med[["in-process, 4 threads"]],
            if (fit_med[["4 started workers (forks)"]] <= 2 * fit_med[["in-process, default threads"]]) "met" else "NOT met"))
cat(sprintf("the fits identical everywhere: %s\n",
            all(vapply(fits, identical, logical(1), fits[[1L]]))))
rm(xf, fits)
invisible(gc())

# The fixed cost of an iteration: a 10,000 x 32 matrix in memory at the
# default split for workers (one block of 10,000 rows), 4 workers; 50
# iterations timed together, the median of 5 such runs. "started" has
# TCP_NODELAY on both ends, "started-delay" is the same without it.
W <- min(4L, cores)
x <- make_block(1e4)
per_iter_ms <- function(store) {
  runs <- vapply(1:5, function(r) {
    centers <- start_centers
    t <- proc.time()[["elapsed"]]
    for (i in 1:50) {
      res <- blockmeans:::collect_passes(store$pass(centers))
      centers <- blockmeans:::combine_means(res$means, res$sizes, centers)
    }
    (proc.time()[["elapsed"]] - t) / 50
  }, numeric(1))
  1000 * stats::median(runs)
}
cat(sprintf("\nper-iteration time, 10,000 x 32 in memory at the default split, k = %d, %d workers:\n", k, W))
store <- blockmeans:::make_store(x, NULL, block_rows = nrow(x))
cat(sprintf("  %-14s %6.2f ms\n", "in-process", per_iter_ms(store)))
fixed_ms <- c()
for (engine in unique(c(engines, "started-delay"))) {
  eng <- start_engine(engine, W)
  store <- blockmeans:::make_store(x, eng$link)
  ms <- per_iter_ms(store)
  fixed_ms[[engine]] <- ms
  store$close()
  eng$link$close()
  eng$stop()
  cat(sprintf("  %-14s %6.2f ms (%d blocks)\n", engine, ms, length(store$n)))
}
# a user's makePSOCKcluster(4) as it comes, without the no-delay option:
# blockmeans sends it a small function that reaches the installed package
# and turns TCP_NODELAY on at both ends
if ("psock" %in% names(fixed_ms)) {
  cat(sprintf("target: plain makePSOCKcluster(%d) <= 3 ms per iteration at 10,000 rows: %.2f ms: %s\n",
              W, fixed_ms[["psock"]], if (fixed_ms[["psock"]] <= 3) "met" else "NOT met"))
}
