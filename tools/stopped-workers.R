# A Ctrl-C with a stopped worker, on every kind of workers: each trial runs
# a child R that fits on two workers, stops one of them (SIGSTOP) a moment
# into the fit and sends itself SIGINT 0.5 s later; the interrupt must reach
# the child's tryCatch() within 2 s. On a PSOCK cluster (made without
# `timeout`), the next fit must also end within 2 s, with the error that
# says to make a new cluster. Then the set-up of new R processes as workers
# while other clients hold 30 connections with part of a secret on its
# port: it must take at most 2 s more than without them. A failure of any
# bound fails the run.
#
#   Rscript tools/stopped-workers.R [--trials 5]
#
# Not on Windows (signals); mirai's trials are skipped without mirai.
args <- commandArgs(TRUE)
trials <- if ("--trials" %in% args) as.integer(args[match("--trials", args) + 1L]) else 5L
if (.Platform$OS.type != "unix") {
  cat("stopped-workers: needs a Unix system; skipped\n")
  quit(status = 0)
}
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "tool-lib.R"))
lib <- tool_library()
libs <- paste(c(lib, .libPaths()), collapse = ":")

# the workers of each kind: `make` sets `pids` (the two workers' process
# ids) and `run()`, the fit
kinds <- list(
  psock = c('cl <- parallel::makePSOCKcluster(2)',
            'pids <- unlist(parallel::clusterCall(cl, Sys.getpid))',
            'run <- function(y) blockmeans(y, 300, iter.max = 1e5, init = "random", workers = cl)',
            'again <- function() blockmeans(x[1:1000, ], 3, workers = cl, block_rows = 500)'),
  mirai = c('cl <- mirai::make_cluster(2)',
            'pids <- unique(unlist(lapply(1:6, function(i) parallel::clusterCall(cl, Sys.getpid))))',
            'run <- function(y) blockmeans(y, 300, iter.max = 1e5, init = "random", workers = cl)',
            'again <- NULL'),
  fork = c('options(blockmeans.fork = TRUE)',
           'run <- function(y) blockmeans:::with_store(y, function(s) {',
           '  pids <<- s$workers()$pids; go()',
           '  blockmeans:::fit_store(s, 300, 1e5, 1L, "random", FALSE)',
           '}, workers = 2)',
           'again <- NULL'),
  rscript = c('options(blockmeans.fork = FALSE)',
              'run <- function(y) blockmeans:::with_store(y, function(s) {',
              '  pids <<- s$workers()$pids; go()',
              '  blockmeans:::fit_store(s, 300, 1e5, 1L, "random", FALSE)',
              '}, workers = 2)',
              'again <- NULL'))
if (!requireNamespace("mirai", quietly = TRUE)) {
  cat("stopped-workers: mirai is not installed; its trials are skipped\n")
  kinds$mirai <- NULL
}

trial <- function(kind) {
  dir <- tempfile("stopped")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(c(
    'dir <- commandArgs(TRUE)[1]',
    'suppressPackageStartupMessages(library(blockmeans))',
    'set.seed(1)',
    'x <- matrix(rnorm(2e5 * 10), ncol = 10)',
    'pids <- NULL',
    'sent <- file.path(dir, "sent")',
    'go <- function() system(sprintf("(sleep 2; kill -STOP %d; sleep 0.5; date +%%s.%%N > %s; kill -INT %d)",',
    '                                 pids[2], sent, Sys.getpid()), wait = FALSE)',
    kinds[[kind]],
    'if (!is.null(pids)) go()',
    'r <- tryCatch({ run(x); "finished" }, interrupt = function(e) "interrupted",',
    '  error = function(e) paste("error:", conditionMessage(e)))',
    'took <- as.numeric(Sys.time()) - as.numeric(readLines(sent))',
    'nxt <- if (is.function(again)) {',
    '  t0 <- Sys.time()',
    '  m <- tryCatch({ again(); "fit" }, error = function(e) conditionMessage(e))',
    '  c(format(as.numeric(Sys.time() - t0, units = "secs")), m)',
    '} else c("NA", "")',
    'writeLines(c(r, format(took), nxt), file.path(dir, "out"))',
    'tools::pskill(pids, tools::SIGKILL)'), file.path(dir, "child.R"))
  system2(file.path(R.home("bin"), "Rscript"), c(file.path(dir, "child.R"), dir),
          env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = FALSE, timeout = 120)
  out <- file.path(dir, "out")
  if (!file.exists(out)) return(c("HANG", NA, NA, ""))
  readLines(out)
}

fail <- FALSE
for (kind in names(kinds)) {
  res <- lapply(seq_len(trials), function(i) trial(kind))
  took <- as.numeric(vapply(res, `[`, "", 2L))
  nxt <- suppressWarnings(as.numeric(vapply(res, `[`, "", 3L)))
  ok <- vapply(res, `[`, "", 1L) == "interrupted" & !is.na(took) & took < 2
  if (kind == "psock") {
    ok <- ok & nxt < 2 & grepl("make a new one", vapply(res, `[`, "", 4L), fixed = TRUE)
  }
  cat(sprintf("%-8s Ctrl-C to end: median %.2f s, max %.2f s%s; %d of %d within the bounds\n",
              kind, stats::median(took), max(took),
              if (kind == "psock") sprintf("; next fit refused in median %.2f s", stats::median(nxt)) else "",
              sum(ok), trials))
  if (!all(ok)) {
    fail <- TRUE
    for (r in res[!ok]) cat("  ", paste(r, collapse = " | "), "\n")
  }
}

# the set-up of new R processes, with and without 30 partial secrets
# waiting on its port
flood <- function(clients) {
  dir <- tempfile("flood")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(c(
    'dir <- commandArgs(TRUE)[1]; clients <- as.integer(commandArgs(TRUE)[2])',
    'suppressPackageStartupMessages(library(blockmeans))',
    'port <- NULL',
    'for (p in 40000L + (Sys.getpid() * 13L + 0:50) %% 20000L) {',
    '  s <- tryCatch(serverSocket(p), error = function(e) NULL)',
    '  if (!is.null(s)) { close(s); port <- p; break }',
    '}',
    'if (clients > 0) system(sprintf("%s -e %s %d %d &", file.path(R.home("bin"), "Rscript"), shQuote(paste(',
    '  "a <- as.integer(commandArgs(TRUE)); cs <- list();",',
    '  "for (i in 1:6000) { c <- tryCatch(suppressWarnings(socketConnection(\\"127.0.0.1\\", a[1], open = \\"a+b\\", timeout = 60)), error = function(e) NULL);",',
    '  "if (!is.null(c)) { writeBin(as.raw(1), c); cs <- c(cs, list(c)) } else Sys.sleep(0.005); if (length(cs) >= a[2]) break };",',
    '  "Sys.sleep(30)")), port, clients))',
    'Sys.sleep(1)',
    'options(blockmeans.fork = FALSE, blockmeans.worker_port = port)',
    'took <- system.time(blockmeans:::with_store(matrix(1:20, 10), function(s) NULL, workers = 2))[["elapsed"]]',
    'writeLines(format(took), file.path(dir, "out"))'), file.path(dir, "child.R"))
  system2(file.path(R.home("bin"), "Rscript"), c(file.path(dir, "child.R"), dir, clients),
          env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = FALSE, timeout = 120)
  out <- file.path(dir, "out")
  if (file.exists(out)) as.numeric(readLines(out)) else NA
}
plain <- vapply(seq_len(trials), function(i) flood(0L), 0)
held <- vapply(seq_len(trials), function(i) flood(30L), 0)
cat(sprintf("set-up of 2 Rscript workers: median %.2f s alone, %.2f s with 30 partial secrets waiting\n",
            stats::median(plain), stats::median(held)))
if (anyNA(c(plain, held)) || stats::median(held) > stats::median(plain) + 2) fail <- TRUE
cat(if (fail) "stopped-workers: FAILED\n" else "stopped-workers: all within the bounds\n")
quit(status = fail)
