# Data in files: CSV against .rds, streaming a file-backed big.matrix, and
# streaming Parquet files.
#
#   R_LIBS=<library with blockmeans> Rscript bench/bench_data.R [case] [n] [reps]
#
# case is one of csv, stream, parquet or all (default); n the rows (defaults:
# csv 2e6 x 20, stream 2e7 x 16, parquet 1e7 x 16); reps the repetitions of
# each timing (default 3, medians are printed).
#
# csv:     a fit of 10 files on 4 workers from fixed centers (k = 10, 10
#          iterations), from .rds files (saveRDS() defaults) and from the same
#          numbers as CSV files, in turns; also one file read alone and
#          plot(fit, files). The fits must be identical.
# stream:  a file-backed big.matrix, one pass on 4 workers with the blocks
#          resident and streamed (file in the page cache), then a streamed
#          pass after the file is dropped from the page cache (cold); the
#          peak resident memory (VmHWM) of every process and the disk
#          bandwidth reached. The pass results must be identical.
# parquet: 16 Parquet files streamed on 4 workers against the same blocks
#          fitted in memory in this process; the fits must be identical.
#
# Temporary files go to tempdir(); their size is printed first and the run
# stops when the disk would be left with less than 10 GB.

suppressPackageStartupMessages({
  library(blockmeans)
  library(parallel)
})
args <- commandArgs(trailingOnly = TRUE)
case <- if (length(args) >= 1L) args[[1L]] else "all"
n_arg <- if (length(args) >= 2L) as.numeric(args[[2L]]) else NA
reps <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
lib <- dirname(getNamespaceInfo("blockmeans", "path"))
Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
workers <- 4L

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
med <- function(x) stats::median(x)
free_gb <- function(dir) {
  out <- system2("df", c("-Pk", shQuote(dir)), stdout = TRUE)
  as.numeric(strsplit(out[2L], " +")[[1L]][4L]) / 1024^2
}
need_disk <- function(gb) {
  free <- free_gb(tempdir())
  cat(sprintf("temporary files: %.1f GB (free on disk: %.1f GB)\n", gb, free))
  if (free - gb < 10) stop("not enough disk: fewer than 10 GB would be left")
}
# a mixture of k clusters in multiples of 1/1024: exact in text as in binary
make_block <- function(rows, p, k, seed) {
  set.seed(seed)
  means <- matrix(round(rnorm(k * p, sd = 4) * 1024) / 1024, k)
  x <- means[sample.int(k, rows, TRUE), , drop = FALSE] +
    round(matrix(rnorm(rows * p), rows) * 1024) / 1024
  colnames(x) <- sprintf("v%02d", seq_len(p))
  x
}
peak_mb <- function(pid) {
  s <- readLines(sprintf("/proc/%d/status", pid))
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}

# ---------------------------------------------------------------------------
bench_csv <- function(n = 2e6, p = 20L, k = 10L, files = 10L) {
  cat(sprintf("== CSV: %.0f x %d in %d files, k = %d, 10 iterations, %d workers\n",
              n, p, files, k, workers))
  need_disk(n * p * 8 * 2.5 / 1e9)
  dir <- tempfile("bench-csv")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  rows <- diff(round(seq(0, n, length.out = files + 1L)))
  rds <- file.path(dir, sprintf("part%02d.rds", seq_len(files)))
  csv <- file.path(dir, sprintf("part%02d.csv", seq_len(files)))
  for (b in seq_len(files)) {
    x <- make_block(rows[b], p, k, b)
    saveRDS(x, rds[b])
    if (requireNamespace("data.table", quietly = TRUE)) {
      data.table::fwrite(as.data.frame(x), csv[b])
    } else {
      utils::write.csv(x, csv[b], row.names = FALSE)
    }
    if (b == 1L) start <- x[seq_len(k), ]
  }
  cat(sprintf("files: .rds %.0f MB, .csv %.0f MB in all\n",
              sum(file.size(rds)) / 2^20, sum(file.size(csv)) / 2^20))
  fit <- function(f) {
    suppressWarnings(blockmeans(f, start, iter.max = 10L, workers = workers))
  }
  t_rds <- t_csv <- numeric(reps)
  for (r in seq_len(reps)) {
    t_rds[r] <- elapsed(a <- fit(rds))
    t_csv[r] <- elapsed(b <- fit(csv))
  }
  stopifnot(identical(a, b))
  cat(sprintf("fit from .rds: %.2f s, from .csv: %.2f s (median of %d), ratio %.2f\n",
              med(t_rds), med(t_csv), reps, med(t_csv) / med(t_rds)))
  one <- function(f, fread = TRUE) {
    old <- options(blockmeans.fread = fread)
    on.exit(options(old))
    src <- blockmeans:::as_sources(f)[[1L]]
    elapsed(blockmeans:::read_source(src))
  }
  r1 <- vapply(seq_len(reps), function(i) one(rds[1L]), 0)
  c1 <- vapply(seq_len(reps), function(i) one(csv[1L]), 0)
  cat(sprintf("one file of %d rows: readRDS %.2f s, fread %.2f s, read.table %.2f s\n",
              rows[1L], med(r1), med(c1), one(csv[1L], FALSE)))
  grDevices::pdf(NULL)
  p_rds <- vapply(seq_len(reps), function(i) { set.seed(1); elapsed(plot(a, rds)) }, 0)
  p_csv <- vapply(seq_len(reps), function(i) { set.seed(1); elapsed(plot(a, csv)) }, 0)
  grDevices::dev.off()
  cat(sprintf("plot(fit, files): .rds %.2f s, .csv %.2f s\n\n", med(p_rds), med(p_csv)))
}

# ---------------------------------------------------------------------------
bench_stream <- function(n = 2e7, p = 16L, k = 16L) {
  cat(sprintf("== streaming: file-backed big.matrix %.0f x %d (%.2f GB), k = %d, %d workers\n",
              n, p, n * p * 8 / 1e9, k, workers))
  if (!requireNamespace("bigmemory", quietly = TRUE)) {
    cat("bigmemory is not installed: skipped\n\n")
    return(invisible())
  }
  need_disk(n * p * 8 / 1e9)
  dir <- tempfile("bench-stream")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # written by a worker, so that this process never maps the file
  writer <- makePSOCKcluster(1L)
  t_write <- elapsed(clusterCall(writer, function(dir, n, p, k, make_block) {
    m <- bigmemory::filebacked.big.matrix(
      n, p, type = "double", backingfile = "x.bin", descriptorfile = "x.desc",
      backingpath = dir, dimnames = list(NULL, sprintf("v%02d", seq_len(p))))
    step <- 1e6
    for (s in seq(1, n, by = step)) {
      e <- min(n, s + step - 1)
      m[s:e, ] <- make_block(e - s + 1, p, k, s)
    }
    bigmemory::flush(m)
    invisible(NULL)
  }, dir, n, p, k, make_block))
  stopCluster(writer)
  desc <- file.path(dir, "x.desc")
  cat(sprintf("written in %.1f s; blocks of %d rows\n", t_write,
              blockmeans:::default_block_rows(n)))
  start <- blockmeans:::read_source(blockmeans:::as_sources(desc)[[1L]])[seq_len(k), ]

  # `passes` passes from `start` with fresh workers; the pass times, the
  # centers after the last pass and every process's peak memory
  run <- function(resident, passes, before_pass = function() NULL) {
    cl <- makePSOCKcluster(workers)
    on.exit(stopCluster(cl))
    pids <- unlist(clusterCall(cl, Sys.getpid))
    t_open <- NA
    t0 <- proc.time()[["elapsed"]]
    out <- blockmeans:::with_store(desc, function(store) {
      t_open <<- proc.time()[["elapsed"]] - t0
      store$reset()
      centers <- start
      times <- numeric(passes)
      for (i in seq_len(passes)) {
        before_pass()
        times[i] <- elapsed(r <- blockmeans:::collect_passes(store$pass(centers)))
        centers <- blockmeans:::combine_means(r$means, r$sizes, centers)
      }
      list(times = times, centers = centers)
    }, workers = cl, resident = resident)
    out$open <- t_open
    out$peak <- vapply(pids, peak_mb, 0)
    out
  }
  # the resident run only where the data takes less than half the memory
  # available
  avail <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                          grep("^MemAvailable", readLines("/proc/meminfo"), value = TRUE))) * 1024
  resident <- n * p * 8 < avail / 2
  str <- run(FALSE, reps + 1L)
  hot_str <- med(str$times[-1L])
  if (resident) {
    res <- run(TRUE, reps + 1L)
    stopifnot(identical(res$centers, str$centers))
    hot_res <- med(res$times[-1L])
    cat(sprintf("open (read once, check): resident %.1f s, streaming %.1f s\n",
                res$open, str$open))
    cat(sprintf("pass, file in the page cache: resident %.2f s, streaming %.2f s, ratio %.2f (median of %d)\n",
                hot_res, hot_str, hot_str / hot_res, reps))
    cat(sprintf("peak memory per worker (VmHWM, MB): resident %s; streaming %s\n",
                paste(round(res$peak), collapse = " "), paste(round(str$peak), collapse = " ")))
  } else {
    cat(sprintf("resident run skipped: the data is more than half of the %.1f GB available\n",
                avail / 1e9))
    cat(sprintf("open (read once, check): streaming %.1f s\n", str$open))
    cat(sprintf("pass, file (partly) in the page cache: streaming %.2f s (median of %d)\n",
                hot_str, reps))
    cat(sprintf("peak memory per worker (VmHWM, MB): streaming %s\n",
                paste(round(str$peak), collapse = " ")))
  }
  # cold: the backing file dropped from the page cache before every pass
  backing <- file.path(dir, "x.bin")
  drop_cache <- function() {
    system2("python3", c("-c", shQuote(sprintf(paste0(
      "import os; fd = os.open('%s', os.O_RDONLY); os.fsync(fd); ",
      "os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)"), backing))))
  }
  cold <- run(FALSE, reps + 1L, drop_cache)
  stopifnot(identical(cold$centers, str$centers))
  t_cold <- med(cold$times)
  cat(sprintf("pass, cold cache: streaming %.2f s, %.0f MB/s read from disk\n",
              t_cold, n * p * 8 / 2^20 / t_cold))
  cat(sprintf("peak memory of this process: %.0f MB\n\n", peak_mb(Sys.getpid())))
}

# ---------------------------------------------------------------------------
bench_parquet <- function(n = 1e7, p = 16L, k = 16L, files = 16L) {
  cat(sprintf("== Parquet: %.0f x %d in %d files, k = %d, streaming on %d workers\n",
              n, p, files, k, workers))
  if (!requireNamespace("nanoparquet", quietly = TRUE)) {
    cat("nanoparquet is not installed: skipped\n\n")
    return(invisible())
  }
  need_disk(n * p * 8 / 1e9)
  dir <- tempfile("bench-parquet")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  rows <- diff(round(seq(0, n, length.out = files + 1L)))
  pq <- file.path(dir, sprintf("part%02d.parquet", seq_len(files)))
  blocks <- vector("list", files)
  for (b in seq_len(files)) {
    blocks[[b]] <- make_block(rows[b], p, k, b)
    nanoparquet::write_parquet(as.data.frame(blocks[[b]]), pq[b])
  }
  start <- blocks[[1L]][seq_len(k), ]
  t_mem <- elapsed(a <- suppressWarnings(blockmeans(blocks, start, iter.max = 10L)))
  rm(blocks)
  t_str <- elapsed(b <- suppressWarnings(
    blockmeans(pq, start, iter.max = 10L, workers = workers, resident = FALSE)))
  cat(sprintf("in memory, this process: %.1f s; streamed from Parquet: %.1f s; identical: %s\n\n",
              t_mem, t_str, identical(a, b)))
  stopifnot(identical(a, b))
}

if (case %in% c("csv", "all")) bench_csv(if (is.na(n_arg)) 2e6 else n_arg)
if (case %in% c("stream", "all")) bench_stream(if (is.na(n_arg)) 2e7 else n_arg)
if (case %in% c("parquet", "all")) bench_parquet(if (is.na(n_arg)) 1e7 else n_arg)
