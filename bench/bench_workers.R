# Lloyd iterations with the blocks on 1, 2, 4 and 8 local workers (at most
# the number of cores) against the same blocks in this process.
#
#   R_LIBS=<library with blockmeans> Rscript bench/bench_workers.R [n] [passes] [rounds]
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
sizes <- c(1L, 2L, 4L, 8L)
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
time_passes <- function(store) {
  centers <- start_centers
  secs <- numeric(iters)
  path <- list()
  for (i in seq_len(iters)) {
    path[[i]] <- centers
    t <- proc.time()[["elapsed"]]
    r <- store$pass(centers)
    centers <- blockmeans:::combine_means(r$means, r$sizes, centers)
    secs[i] <- proc.time()[["elapsed"]] - t
  }
  list(secs = secs, centers = centers, path = path)
}

# What one pass ships: the call to each worker as it is written, and each
# worker's reply as the worker serializes it.
pass_bytes <- function(cl, store_id, centers, used) {
  call <- list(type = "EXEC",
               data = list(fun = blockmeans:::remote_op,
                           args = list("wk_run", list(store_id, "pass", list(centers))),
                           return = TRUE, tag = NULL), tag = NULL)
  out <- length(serialize(call, NULL)) * length(used)
  back <- 0
  for (w in used) {
    reply <- clusterCall(cl[w], blockmeans:::remote_op, "wk_run",
                         list(store_id, "pass", list(centers)))[[1L]]
    back <- back + length(serialize(list(type = "VALUE", value = reply,
                                          success = TRUE, time = proc.time(),
                                          tag = NULL), NULL))
  }
  c(out = out, back = back)
}
# The same passes timed inside the workers, all at once: the slowest
# worker's time is what the machine gives without any shipping.
worker_compute <- function(cl, centers) {
  id <- call_id(cl, 1L)
  t <- clusterCall(cl, function(id, centers) {
    s <- get(id, envir = blockmeans:::.worker_state)
    system.time(s$pass(centers))[["elapsed"]]
  }, id, centers)
  max(unlist(t))
}
call_id <- function(cl, w) {
  clusterCall(cl[w], function() ls(blockmeans:::.worker_state))[[1L]]
}

# Every configuration is loaded and timed once per round, on workers
# started for it; other work on the machine slows single passes, so the
# rounds spread it over all of them and the median of all passes is taken.
configs <- c(0L, sizes)
secs <- lapply(configs, function(W) numeric(0))
compute <- lapply(configs, function(W) numeric(0))
loads <- lapply(configs, function(W) numeric(0))
final <- list()
bytes <- list()
for (round in seq_len(rounds)) {
  for (j in seq_along(configs)) {
    W <- configs[j]
    if (W > 0L) cl <- makePSOCKcluster(W)
    t <- proc.time()[["elapsed"]]
    if (W == 0L) {
      store <- blockmeans:::local_store(lapply(files, readRDS))
    } else {
      store <- blockmeans:::make_store(files, list(cl = cl, owned = FALSE))
    }
    loads[[j]] <- c(loads[[j]], proc.time()[["elapsed"]] - t)
    res <- time_passes(store)
    secs[[j]] <- c(secs[[j]], res$secs)
    final[[j]] <- res$centers
    if (W > 0L) {
      for (i in seq_len(iters)) {
        compute[[j]] <- c(compute[[j]], worker_compute(cl, res$path[[i]]))
      }
    }
    if (W > 0L && round == 1L) {
      bytes[[as.character(W)]] <- pass_bytes(cl, call_id(cl, 1L), start_centers,
                                             seq_len(W))
    }
    store$close()
    rm(store)
    invisible(gc())
    if (W > 0L) stopCluster(cl)
  }
}
same <- all(vapply(final, identical, logical(1), final[[1L]]))
tab <- data.frame(
  workers = ifelse(configs == 0L, "in-process", as.character(configs)),
  load_s = vapply(loads, stats::median, numeric(1)),
  min_s = vapply(secs, min, numeric(1)),
  per_iter_s = vapply(secs, stats::median, numeric(1)),
  compute_s = vapply(compute, function(x) if (length(x)) stats::median(x) else NA, numeric(1))
)
base1 <- tab$per_iter_s[configs == 1L]
tab$vs_1_worker <- base1 / tab$per_iter_s
tab$vs_in_process <- tab$per_iter_s[1L] / tab$per_iter_s
tab$efficiency <- ifelse(configs > 0L, tab$vs_1_worker / configs, NA)
cat(sprintf(paste("time per iteration: median (per_iter_s) and fastest (min_s) of %d",
                  "passes in %d rounds; load = reading the blocks;\ncompute_s = the",
                  "slowest worker's own time for a pass, all workers at once, nothing shipped\n"),
            iters * rounds, rounds))
print(format(tab, digits = 3), row.names = FALSE)
cat(sprintf("\ntarget: speed-up >= 0.7 x W against 1 worker: %s\n",
            if (all(tab$efficiency[-1] >= 0.7)) "met" else "NOT met"))
cat(sprintf("centers after %d passes identical in every configuration: %s\n\n",
            iters, same))

# bytes per iteration for this n and for smaller n with the same blocks count
cat("bytes shipped per iteration (calls out to all workers / replies back):\n")
for (W in sizes) {
  b <- bytes[[as.character(W)]]
  cat(sprintf("  n = %.0f, %d workers: out %d, back %d\n", n, W, b[["out"]], b[["back"]]))
}
W <- max(sizes)
cl <- makePSOCKcluster(W)
on.exit(stopCluster(cl), add = TRUE)
for (m in c(n / 10, n / 100)) {
  sdir <- file.path(dir, sprintf("n%.0f", m))
  dir.create(sdir)
  sfiles <- write_blocks(m, sdir)
  store <- blockmeans:::make_store(sfiles, list(cl = cl, owned = FALSE))
  b <- pass_bytes(cl, call_id(cl, 1L), start_centers, seq_len(W))
  store$close()
  cat(sprintf("  n = %.0f, %d workers: out %d, back %d  (%d blocks)\n", m, W,
              b[["out"]], b[["back"]], length(sfiles)))
}
cat("(the bytes depend on k, p, the number of blocks and of workers, not on n)\n")
