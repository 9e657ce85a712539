# Ctrl-C at random moments of a fit on a socket cluster, in an R process
# that has other threads (data.table's OpenMP threads): each trial runs a
# child R, sends it SIGINT 0.05 to 0.5 s into the fit (to the child alone or
# to its whole process group, in turn) and expects the child to report the
# interrupt, then a fit on the same cluster either identical to the one in
# the child's process or refused with the message that says to make a new
# cluster. A crash, a hang (no end within 90 s), a different fit or another
# message fails the run.
#
#   Rscript tools/interrupt-stress.R [--trials 40] [--parallel 4] [--seed S]
#
# Needs data.table (skipped without it) and setsid; not on Windows.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), args)
  if (is.na(i)) default else as.numeric(args[i + 1L])
}
trials <- opt("trials", 40)
width <- opt("parallel", 4)
seed <- opt("seed", as.numeric(Sys.time()) %% 1e5)
if (.Platform$OS.type != "unix" || !nzchar(Sys.which("setsid"))) {
  cat("interrupt-stress: needs a Unix system with setsid; skipped\n")
  quit(status = 0)
}
if (!requireNamespace("data.table", quietly = TRUE)) {
  cat("interrupt-stress: data.table is not installed; skipped\n")
  quit(status = 0)
}
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "tool-lib.R"))
lib <- tool_library()
set.seed(seed)
cat(sprintf("interrupt-stress: %d trials, seed %d\n", trials, as.integer(seed)))

child <- c(
  'dir <- commandArgs(TRUE)[1]',
  'library(blockmeans); library(parallel)',
  'data.table::setDTthreads(4); invisible(data.table::frank(runif(2e6)))',
  'set.seed(1); blocks <- lapply(1:8, function(b) matrix(rnorm(4e5), 4e4, 10))',
  'cl <- makePSOCKcluster(2)',
  'writeLines(as.character(Sys.getpid()), file.path(dir, "ready"))',
  'r <- tryCatch({ blockmeans(blocks, blocks[[1]][1:20, ], iter.max = 50, workers = cl); "finished" },',
  '  interrupt = function(e) "interrupted", error = function(e) paste("error:", conditionMessage(e)))',
  'small <- lapply(1:2, function(b) blocks[[b]][1:500, ])',
  'again <- tryCatch(identical(blockmeans(small, small[[1]][1:3, ], workers = cl),',
  '                            blockmeans(small, small[[1]][1:3, ])),',
  '  error = function(e) paste("error:", conditionMessage(e)))',
  'writeLines(c(r, as.character(again)), file.path(dir, "out"))',
  'if (isTRUE(again)) stopCluster(cl)')

start <- function(i) {
  dir <- file.path(tempdir(), sprintf("trial%d", i))
  dir.create(dir)
  writeLines(child, file.path(dir, "child.R"))
  # in a process group of its own, so that the group can be signalled
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), file.path(dir, "child.R"), dir),
          env = paste0("R_LIBS=", shQuote(paste(c(lib, .libPaths()), collapse = ":"))),
          stdout = file.path(dir, "log"), stderr = file.path(dir, "log"), wait = FALSE)
  list(i = i, dir = dir, t0 = Sys.time(), pid = NA, sent = NA,
       delay = runif(1, 0.05, 0.5), group = i %% 2 == 0)
}
alive <- function(pid) file.exists(file.path("/proc", pid))
results <- character(0)
running <- list()
next_trial <- 1L
while (length(results) < trials) {
  while (length(running) < width && next_trial <= trials) {
    running[[length(running) + 1L]] <- start(next_trial)
    next_trial <- next_trial + 1L
  }
  Sys.sleep(0.01)
  for (k in rev(seq_along(running))) {
    t <- running[[k]]
    ready <- file.path(t$dir, "ready")
    if (is.na(t$pid) && file.exists(ready) && length(readLines(ready, warn = FALSE))) {
      t$pid <- as.integer(readLines(ready))
      t$ready <- Sys.time()
    }
    if (!is.na(t$pid) && is.na(t$sent) &&
        as.numeric(difftime(Sys.time(), t$ready, units = "secs")) >= t$delay) {
      system2("kill", c("-INT", if (t$group) paste0("-", t$pid) else t$pid))
      t$sent <- Sys.time()
    }
    running[[k]] <- t
    out <- file.path(t$dir, "out")
    done <- file.exists(out) && length(readLines(out, warn = FALSE)) >= 2L
    dead <- !is.na(t$pid) && !alive(t$pid) && !done
    late <- as.numeric(difftime(Sys.time(), t$t0, units = "secs")) > 90
    if (!done && !dead && !late) next
    verdict <- if (done) {
      o <- readLines(out)
      ok_first <- o[1] %in% c("interrupted", "finished")
      ok_again <- identical(o[2], "TRUE") || grepl("make a new one", o[2], fixed = TRUE)
      if (ok_first && ok_again) paste("ok", o[1], if (o[2] == "TRUE") "usable" else "refused") else
        paste("FAULT", paste(o, collapse = " | "))
    } else if (dead) {
      paste("CRASH", paste(utils::tail(readLines(file.path(t$dir, "log"), warn = FALSE), 3), collapse = " | "))
    } else "HANG"
    if (!is.na(t$pid)) system2("kill", c("-KILL", paste0("-", t$pid)), stderr = FALSE)
    cat(sprintf("trial %2d (%s, %.2f s): %s\n", t$i, if (t$group) "group" else "caller",
                t$delay, verdict))
    results <- c(results, verdict)
    running[[k]] <- NULL
  }
}
bad <- !startsWith(results, "ok")
cat(sprintf("interrupt-stress: %d trials, %d crashes, %d hangs, %d other faults; %d interrupted, %d clusters refused afterwards\n",
            trials, sum(startsWith(results, "CRASH")), sum(results == "HANG"),
            sum(startsWith(results, "FAULT")), sum(grepl("interrupted", results)),
            sum(grepl("refused", results))))
quit(status = any(bad))
