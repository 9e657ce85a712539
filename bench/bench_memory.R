# Peak memory of a fit in this process on threads, against the size of the
# data (target: the data plus at most 15 %). A script, not a test: run it
# from the top of the repository.
#
#   Rscript bench/bench_memory.R [--shape N:P:K] [--threads T] [--iter I]
#                                [--cases matrix,list,block_rows,frame]
#                                [--init given]
#
#   --shape    rows, columns and clusters (default 4e6:32:32)
#   --threads  threads of the fit (default 15)
#   --iter     iter.max of the fit (default 20)
#   --cases    which data to fit: one double matrix, a list of 8 double
#              matrices, one matrix with block_rows = N / 8, a data frame of
#              double columns (default: all four)
#   --init     "given" (default: the first K rows as the start) or a start
#              blockmeans() draws ("k-means++", "k-means||", "random")
#
# Each case runs in a fresh R process, which reads VmRSS and VmHWM from
# /proc/self/status before making the data, once the data is made (made in
# place, so that making it leaves no copy behind), and after the fit. The
# peak of the fit is taken from a reset of VmHWM just before it (echo 5 >
# /proc/self/clear_refs), so the temporaries of making the data do not
# count; where the reset is refused, the peak of the whole process is
# printed instead. "over data" is (peak - RSS before the data) / data.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
shape <- as.numeric(strsplit(opt("--shape", "4e6:32:32"), ":")[[1]])
threads <- as.integer(opt("--threads", "15"))
iters <- as.integer(opt("--iter", "20"))
cases <- strsplit(opt("--cases", "matrix,list,block_rows,frame"), ",")[[1]]
init <- opt("--init", "given")
stopifnot(all(cases %in% c("matrix", "list", "block_rows", "frame")),
          file.exists("/proc/self/status"))

source(file.path("bench", "bench_lib.R"))
installed <- bench_library("src/frames.cpp")
lib <- installed$lib
work <- installed$work

child <- function(case) {
  code <- sprintf('
    .libPaths(c(%s, .libPaths()))
    suppressPackageStartupMessages(library(blockmeans))
    n <- %.0f; p <- %d; k <- %d; case <- "%s"; init <- "%s"
    status <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
      grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE))) / 2^10
    invisible(gc())
    rss0 <- status("VmRSS")
    set.seed(4)
    # every object made in place: no copy of the data is left to free
    column <- function(m) runif(m)
    block <- function(m) { b <- runif(m * p); dim(b) <- c(m, p); b }
    x <- switch(case,
      matrix = , block_rows = block(n),
      list = lapply(rep(n / 8, 8), block),
      frame = structure(lapply(seq_len(p), function(j) column(n)),
                        names = sprintf("V%%d", seq_len(p)),
                        class = "data.frame", row.names = c(NA, -n)))
    first <- if (case == "list") x[[1L]] else x
    C0 <- if (init == "given") as.matrix(first[seq_len(k), , drop = FALSE]) else k
    rm(first)
    invisible(gc())
    rss1 <- status("VmRSS"); hwm1 <- status("VmHWM")
    reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                      error = function(e) FALSE, warning = function(w) FALSE)
    t <- system.time(fit <- suppressWarnings(blockmeans(x, C0, iter.max = %d,
      threads = %d, block_rows = if (case == "block_rows") n / 8,
      init = if (init == "given") "k-means++" else init)))[["elapsed"]]
    hwm2 <- status("VmHWM")
    cat(sprintf("RESULT %%s %%.0f %%.0f %%.0f %%.0f %%d %%.2f %%d\\n", case, rss0, rss1,
                hwm1, hwm2, reset, t, fit$iter))',
    deparse(lib), shape[1], as.integer(shape[2]), as.integer(shape[3]), case,
    init, iters, threads)
  f <- file.path(work, sprintf("%s.R", case))
  writeLines(code, f)
  out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (!length(line)) stop(sprintf("the %s case printed no result:\n%s", case,
                                  paste(out, collapse = "\n")))
  strsplit(line, " ")[[1]][-1]
}

data_mb <- shape[1] * shape[2] * 8 / 2^20
cat(sprintf("data %.0f x %d (%.0f MiB), k = %d, %d threads, iter.max = %d, start %s; R %s; MiB\n",
            shape[1], as.integer(shape[2]), data_mb, as.integer(shape[3]), threads,
            iters, init, getRversion()))
cat(sprintf("%-11s %8s %8s %8s %8s %10s %6s %5s\n", "case", "before", "data",
            "peak fit", "fit - data", "over data", "s", "iter"))
for (case in cases) {
  r <- child(case)
  rss0 <- as.numeric(r[2]); rss1 <- as.numeric(r[3]); hwm1 <- as.numeric(r[4])
  hwm2 <- as.numeric(r[5]); reset <- r[6] == "1"
  cat(sprintf("%-11s %8.0f %8.0f %8.0f %8.0f %9.1f%% %6s %5s%s\n", case, rss0, rss1,
              hwm2, hwm2 - rss1, 100 * (hwm2 - rss0 - data_mb) / data_mb, r[7], r[8],
              if (reset) "" else "  (no reset: peak of the whole process)"))
}
