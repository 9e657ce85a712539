# Streamed fits (resident = FALSE) against resident ones, and against the
# disk.
#
#   R_LIBS=<library with blockmeans> Rscript bench/bench_stream.R [case] [reps] [rows] [threads]
#
# case is warm, cold, rss or all (default); reps the repetitions of each
# timing (default 3, medians are printed); rows the rows of the big.matrix
# of cold and rss (default 1e8, 16 columns: 12.8 GB); threads those of
# every fit (default 4).
#
# warm: 2e6 x 20 in 10 files as CSV (data.table::fread), Parquet
#       (nanoparquet) and .rds (saveRDS() defaults), 21 iterations from
#       fixed centers (k = 10), on 4 threads: each format streamed and
#       resident, in turns, in the page cache. Target: streamed / resident
#       at most 1.5. The fits must be identical.
# cold: a file-backed big.matrix cut into 64 blocks: its parsing pass and
#       one streamed pass (read in place, the next block read ahead) after
#       the file is dropped from the page cache, against
#       `cat file > /dev/null` from a cold cache. Target: a pass at least
#       0.8 of cat's throughput. A pass right after (the file mostly in the
#       page cache) shows what computing and copying alone take. The page cache is dropped with
#       `echo 3 > /proc/sys/vm/drop_caches` where allowed, else the file's
#       pages with `dd oflag=nocache` (posix_fadvise DONTNEED).
# rss:  peak resident memory (VmHWM) of a fresh R process that streams the
#       same big.matrix in 64 blocks, less the process's memory before:
#       three passes of a streamed store, and a whole fit of 3 iterations.
#       Target: at most 2 blocks + 300 MB beyond the per-row state (4 bytes
#       of label per row for the passes; for the fit 24 more: two distance
#       bounds, the labels kept from the start and the labels returned).
#
# Files go to tempdir(); the run stops when the disk would be left with less
# than 10 GB.

suppressPackageStartupMessages(library(blockmeans))
args <- commandArgs(trailingOnly = TRUE)
case <- if (length(args) >= 1L) args[[1L]] else "all"
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 3L
big_rows <- if (length(args) >= 3L) as.numeric(args[[3L]]) else 1e8
threads <- if (length(args) >= 4L) as.integer(args[[4L]]) else 4L

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
free_gb <- function(dir) {
  out <- system2("df", c("-Pk", shQuote(dir)), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " +")[[1L]][4L]) / 2^20
}
need_disk <- function(gb) {
  left <- free_gb(tempdir()) - gb
  cat(sprintf("files: %.1f GB in %s (%.0f GB would be left)\n", gb, tempdir(), left))
  if (left < 10) stop("too little disk: fewer than 10 GB would be left")
}

warm <- function() {
  n <- 2e6
  p <- 20L
  nf <- 10L
  need_disk(3 * n * p * 8 / 1e9 * 1.5)
  set.seed(1)
  x <- matrix(runif(n * p), n, dimnames = list(NULL, sprintf("v%d", seq_len(p))))
  centers <- x[seq_len(10L), ]
  rows <- split(seq_len(n), rep(seq_len(nf), each = n / nf))
  dirs <- c(csv = "csv", parquet = "parquet", rds = "rds")
  formats <- names(dirs)
  if (!requireNamespace("data.table", quietly = TRUE)) formats <- setdiff(formats, "csv")
  if (!requireNamespace("nanoparquet", quietly = TRUE)) formats <- setdiff(formats, "parquet")
  for (f in formats) {
    d <- file.path(tempdir(), f)
    dir.create(d, showWarnings = FALSE)
    for (i in seq_len(nf)) {
      file <- file.path(d, sprintf("part%02d.%s", i, f))
      block <- x[rows[[i]], ]
      switch(f,
             csv = data.table::fwrite(as.data.frame(block), file),
             parquet = nanoparquet::write_parquet(as.data.frame(block), file),
             rds = saveRDS(block, file))
    }
  }
  # the same blocks in memory, for the scale of a pass
  blocks <- lapply(rows, function(r) x[r, ])
  rm(x)
  fit <- function(data, resident = TRUE) {
    suppressWarnings(blockmeans(data, centers, iter.max = 21L, resident = resident,
                                threads = threads))
  }
  mem <- numeric(reps)
  for (r in seq_len(reps)) mem[r] <- elapsed(ref <- fit(blocks))
  mem <- median(mem)
  cat(sprintf("in memory (10 blocks): %.2f s, %d iterations\n", mem, ref$iter))
  cat(sprintf("%-8s %10s %10s %8s %10s\n", "format", "resident", "streamed", "ratio", "identical"))
  for (f in formats) {
    d <- file.path(tempdir(), f)
    res <- str <- numeric(reps)
    for (r in seq_len(reps)) {
      res[r] <- elapsed(a <- fit(d))
      str[r] <- elapsed(b <- fit(d, resident = FALSE))
    }
    same <- identical(unname(a$cluster), unname(b$cluster)) &&
      identical(a$centers, b$centers) && identical(a$withinss, b$withinss) &&
      identical(unname(a$cluster), unname(ref$cluster))
    cat(sprintf("%-8s %9.2fs %9.2fs %8.2f %10s\n", f, median(res), median(str),
                median(str) / median(res), same))
    unlink(d, recursive = TRUE)
  }
}

# A file-backed big.matrix of `n` x 16 doubles, written column by column
# into its backing file.
make_bigmatrix <- function(n) {
  p <- 16L
  need_disk(n * p * 8 / 1e9)
  dir <- file.path(tempdir(), "big")
  dir.create(dir, showWarnings = FALSE)
  bm <- bigmemory::filebacked.big.matrix(n, p, type = "double", backingfile = "x.bin",
                                         descriptorfile = "x.desc", backingpath = dir)
  rm(bm)
  gc()
  con <- file(file.path(dir, "x.bin"), "r+b")
  on.exit(close(con))
  set.seed(2)
  chunk <- 1e7
  for (j in seq_len(p)) {
    done <- 0
    while (done < n) {
      m <- min(chunk, n - done)
      seek(con, ((j - 1) * n + done) * 8, rw = "write")
      writeBin(runif(m) + j, con)
      done <- done + m
    }
  }
  file.path(dir, "x.desc")
}

drop_cache <- function(file) {
  ok <- suppressWarnings(system("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null",
                                ignore.stderr = TRUE)) == 0
  if (!ok) {
    system2("dd", c(paste0("of=", shQuote(file)), "oflag=nocache", "conv=notrunc,fdatasync",
                    "count=0", "status=none"))
  }
  if (ok) "drop_caches" else "dd oflag=nocache"
}

cold <- function(desc) {
  backing <- file.path(dirname(desc), "x.bin")
  gb <- file.size(backing) / 1e9
  cat_s <- parse_s <- pass_s <- again_s <- numeric(reps)
  for (r in seq_len(reps)) {
    how <- drop_cache(backing)
    cat_s[r] <- elapsed(system2("cat", shQuote(backing), stdout = FALSE))
    how <- drop_cache(backing)
    store <- NULL
    parse_s[r] <- elapsed(store <- blockmeans:::make_store(
      desc, NULL, block_rows = ceiling(big_rows / 64), resident = FALSE, threads = threads))
    centers <- store$rows(seq_len(10L))
    how <- drop_cache(backing)
    pass_s[r] <- elapsed(store$pass(centers))
    again_s[r] <- elapsed(store$pass(centers))
    store$close()
  }
  cat(sprintf("cold cache (%s), %.1f GB in 64 blocks, %d threads:\n", how, gb, threads))
  cat(sprintf("  cat file > /dev/null  %6.2f s  %5.2f GB/s\n", median(cat_s), gb / median(cat_s)))
  cat(sprintf("  parsing pass          %6.2f s  %5.2f GB/s  (%.2fx cat)\n", median(parse_s),
              gb / median(parse_s), median(cat_s) / median(parse_s)))
  cat(sprintf("  streamed pass         %6.2f s  %5.2f GB/s  (%.2fx cat)\n", median(pass_s),
              gb / median(pass_s), median(cat_s) / median(pass_s)))
  cat(sprintf("  the next pass (warm)  %6.2f s  %5.2f GB/s\n", median(again_s),
              gb / median(again_s)))
}

# Peak memory of a fresh R process over what it held before: `what` is
# "passes" (a streamed store and 3 plain passes: each row keeps its label)
# or "fit" (a whole fit, 3 iterations: each row keeps its label, its two
# distance bounds, the labels kept from the start and those returned).
peak_mb <- function(desc, what) {
  lib <- dirname(getNamespaceInfo("blockmeans", "path"))
  rows <- ceiling(big_rows / 64)
  script <- tempfile(fileext = ".R")
  run <- if (what == "passes") c(
    sprintf("st <- blockmeans:::make_store(%s, NULL, block_rows = %.0f, resident = FALSE, threads = %d)",
            deparse(desc), rows, threads),
    "centers <- st$rows(seq_len(10L))",
    "for (i in 1:3) st$pass(centers)",
    "st$close()") else c(
    sprintf("fit <- suppressWarnings(blockmeans(%s, 10, iter.max = 3, init = 'random',", deparse(desc)),
    sprintf("  resident = FALSE, block_rows = %.0f, threads = %d))", rows, threads))
  writeLines(c(
    sprintf("library(blockmeans, lib.loc = %s)", deparse(lib)),
    "mb <- function(field) { s <- readLines('/proc/self/status')",
    "  as.numeric(gsub('[^0-9]', '', grep(field, s, value = TRUE))) / 1024 }",
    "base <- mb('^VmRSS')", run, "cat(base, mb('^VmHWM'), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]])
  v[2] - v[1]
}

rss <- function(desc) {
  block <- ceiling(big_rows / 64) * 16 * 8 / 2^20
  for (what in c("passes", "fit")) {
    state <- big_rows * (if (what == "passes") 4 else 28) / 2^20
    grown <- peak_mb(desc, what)
    cat(sprintf(paste("peak RSS streaming in 64 blocks (%s): %.0f MB more than before;",
                      "2 blocks = %.0f MB, per-row state %.0f MB: %.0f MB beyond",
                      "(target 300)\n"),
                what, grown, 2 * block, state, grown - 2 * block - state))
  }
}

if (case %in% c("warm", "all")) warm()
if (case %in% c("cold", "rss", "all")) {
  desc <- make_bigmatrix(big_rows)
  if (case %in% c("cold", "all")) cold(desc)
  if (case %in% c("rss", "all")) rss(desc)
  unlink(dirname(desc), recursive = TRUE)
}
