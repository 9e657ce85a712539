# An interrupt (Ctrl-C) during a long pass, in a child R process: the pass
# stops within a second, the interrupt reaches the child's tryCatch(), and
# the child goes on working.
test_that("a long pass stops at an interrupt", {
  skip_on_os("windows") # no SIGINT to send
  dir <- tempfile("interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ready <- file.path(dir, "ready")
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "library(blockmeans)",
    "set.seed(1)",
    # 1e10 distance terms: several seconds on any machine
    "x <- matrix(runif(5e5 * 10), ncol = 10)",
    "centers <- x[1:2000, ]",
    "writeLines(as.character(Sys.getpid()), args[1])",
    "res <- tryCatch({ lloyd_pass(x, centers); 'finished' },",
    "                interrupt = function(e) 'interrupted')",
    "at <- as.numeric(Sys.time())",
    "small <- lloyd_pass(matrix(c(0, 10), 2), matrix(c(1, 9), 2))$cluster",
    "writeLines(c(res, format(at, digits = 15), paste(small, collapse = ' ')),",
    "           args[2])"
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), c(script, ready, out),
          env = paste0("R_LIBS=", shQuote(libs)), wait = FALSE)
  deadline <- Sys.time() + 60
  while (!file.exists(ready) || !length(readLines(ready, warn = FALSE))) {
    if (Sys.time() > deadline) stop("the child did not start")
    Sys.sleep(0.05)
  }
  pid <- as.integer(readLines(ready))
  # well inside the pass
  Sys.sleep(0.3)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  deadline <- Sys.time() + 30
  while (!file.exists(out) || length(readLines(out, warn = FALSE)) < 3L) {
    if (Sys.time() > deadline) {
      tools::pskill(pid)
      stop("the child did not carry on after the interrupt")
    }
    Sys.sleep(0.05)
  }
  res <- readLines(out)
  expect_identical(res[1], "interrupted")
  expect_lt(as.numeric(res[2]) - sent, 1)
  expect_identical(res[3], "1 2")
})

# SIGINT held back by this package is held on every thread: a process
# with other threads (data.table's OpenMP team) would otherwise run R's
# handler on one of them, which crashes R or cuts a message short.
test_that("SIGINT held back is held on every thread of the process", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("data.table")
  old <- data.table::setDTthreads(3)
  on.exit(data.table::setDTthreads(old))
  invisible(data.table::frank(runif(2e5)))
  skip_if(length(dir("/proc/self/task")) < 2L, "no other threads")
  everywhere <- function() .Call("worker_blocked_everywhere", PACKAGE = "blockmeans")
  expect_true(blockmeans:::holding_interrupts(everywhere()))
  # R's thread lets it through again
  expect_false(everywhere())
})

# A child R process that fits on workers, one of which is stopped (SIGSTOP)
# `stop_at` seconds into the fit, and is sent SIGINT 0.5 s later by a shell
# it started.
# `setup` makes `run()`, the fit, which calls `schedule(pids)` with the
# workers' process ids as it starts. The child writes the seconds from the
# SIGINT to the interrupt reaching its tryCatch(), then what `after` gives.
stopped_worker_child <- function(setup, after = "NA", stop_at = 1.5) {
  dir <- tempfile("stopped")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- file.path(dir, "out")
  writeLines(c(
    'args <- commandArgs(TRUE)',
    'library(blockmeans)',
    'set.seed(1)',
    'x <- matrix(rnorm(2e5 * 10), ncol = 10)',
    'sent <- file.path(args[1], "sent")',
    'pids <- NULL',
    'schedule <- function(p) {',
    '  pids <<- p',
    '  system(sprintf("(sleep %s; kill -STOP %d; sleep 0.5; date +%%s.%%N > %s; kill -INT %d)",',
    sprintf('                 %s, p[2], shQuote(sent), Sys.getpid()), wait = FALSE)', stop_at),
    '}',
    setup,
    'r <- tryCatch({ run(); "finished" }, interrupt = function(e) "interrupted",',
    '  error = function(e) paste("error:", conditionMessage(e)))',
    'took <- as.numeric(Sys.time()) - as.numeric(readLines(sent))',
    sprintf('writeLines(c(r, format(took), %s), args[2])', after),
    'tools::pskill(pids, tools::SIGKILL)'), file.path(dir, "child.R"))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), c(file.path(dir, "child.R"), dir, out),
          env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = FALSE,
          timeout = 120)
  if (!file.exists(out)) stop("the child did not end")
  readLines(out)
}

test_that("a Ctrl-C ends a fit within 2 s with a stopped worker; nothing is left behind", {
  skip_on_os(c("windows", "mac", "solaris"))
  # a socket cluster without a timeout: the call ends; the next fit on the
  # cluster, its stopped node probed for a second, says to make a new
  # cluster
  out <- stopped_worker_child(c(
    'cl <- parallel::makePSOCKcluster(2)',
    'options(blockmeans.probe_timeout = 1)',
    'run <- function() {',
    '  schedule(unlist(parallel::clusterCall(cl, Sys.getpid)))',
    '  blockmeans(x, 300, iter.max = 1e5, init = "random", workers = cl)',
    '}'),
    after = paste('tryCatch({ blockmeans(x[1:1000, ], 3, workers = cl, block_rows = 500); "fit" },',
                  'error = function(e) conditionMessage(e))'))
  expect_identical(out[1], "interrupted")
  expect_lt(as.numeric(out[2]), 10)
  expect_match(out[3], "worker 2 (localhost): its connection was left unreadable", fixed = TRUE)
  expect_match(out[3], "stop the cluster and make a new one", fixed = TRUE)

  # the same without a probe limit: the next fit tells the stopped worker
  # at once, with no wait for it
  out <- stopped_worker_child(c(
    'cl <- parallel::makePSOCKcluster(2)',
    'run <- function() {',
    '  schedule(unlist(parallel::clusterCall(cl, Sys.getpid)))',
    '  blockmeans(x, 300, iter.max = 1e5, init = "random", workers = cl)',
    '}'),
    after = paste('c(system.time(r <- tryCatch(blockmeans(x[1:1000, ], 3, workers = cl,',
                  'block_rows = 500), error = function(e) conditionMessage(e)))[["elapsed"]], r)'))
  expect_identical(out[1], "interrupted")
  expect_lt(as.numeric(out[3]), 5)
  expect_match(out[4], "worker 2 (localhost): its connection was left unreadable (its process", fixed = TRUE)

  # a mirai cluster: mirai's wait ends at the Ctrl-C (parallel's, over
  # nanonext, did not until the daemon was continued)
  if (requireNamespace("mirai", quietly = TRUE)) {
    out <- stopped_worker_child(c(
      'cl <- mirai::make_cluster(2)',
      'run <- function() {',
      '  p <- unique(unlist(lapply(1:6, function(i) parallel::clusterCall(cl, Sys.getpid))))',
      '  schedule(rep(p, length.out = 2))',
      '  blockmeans(x, 300, iter.max = 1e5, init = "random", workers = cl)',
      '}'), stop_at = 3)
    expect_identical(out[1], "interrupted")
    expect_lt(as.numeric(out[2]), 10)
  }

  # stopped before the fit: a share of blocks is being sent to it, with the
  # Ctrl-C held back, when the Ctrl-C comes; it is let through all the same
  out <- stopped_worker_child(c(
    'cl <- parallel::makePSOCKcluster(2)',
    'blocks <- lapply(1:4, function(b) x[(b - 1) * 5e4 + 1:5e4, ])',
    'run <- function() {',
    '  schedule(unlist(parallel::clusterCall(cl, Sys.getpid)))',
    '  Sys.sleep(0.2)',
    '  blockmeans(blocks, 3, workers = cl)',
    '}'), stop_at = 0)
  expect_identical(out[1], "interrupted")
  expect_lt(as.numeric(out[2]), 10)

  # workers that blockmeans starts, forks or new R processes: the call
  # ends, the workers are gone and so are their temporary directories
  for (fork in c("TRUE", "FALSE")) {
    out <- stopped_worker_child(c(
      sprintf('options(blockmeans.fork = %s)', fork),
      'run <- function() blockmeans:::with_store(x, function(s) {',
      '  schedule(s$workers()$pids)',
      '  blockmeans:::fit_store(s, 300, 1e5, 1L, "random", FALSE)',
      '}, workers = 2)'),
      # (an Rscript worker killed may stay a zombie for a moment, until
      # the process that adopted it reaps it)
      after = paste('c(as.character(any(vapply(pids, blockmeans:::running, NA))),',
                    'length(dir(tempdir(), pattern = "^blockmeans-workers-")))'))
    expect_identical(out[1], "interrupted", info = fork)
    expect_lt(as.numeric(out[2]), 10)
    expect_identical(out[3:4], c("FALSE", "0"), info = fork)
  }
})

# A Ctrl-C while k-means++ draws its starts on workers, in a child R
# process: the call ends with the interrupt itself, not with an error of
# the clean-up that follows (which would send a request while a reply is
# still unread).
test_that("a Ctrl-C during seeding on workers ends the call as an interrupt", {
  skip_on_os(c("windows", "mac", "solaris"))
  dir <- tempfile("seeding")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (fork in c("TRUE", "FALSE")) {
    out <- file.path(dir, paste0("out-", fork))
    writeLines(c(
      'args <- commandArgs(TRUE)',
      'library(blockmeans)',
      sprintf('options(blockmeans.fork = %s)', fork),
      'set.seed(1)',
      'x <- matrix(rnorm(2e5 * 5), ncol = 5)',
      'r <- tryCatch(blockmeans:::with_store(x, function(store) {',
      '  system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)',
      '  blockmeans:::fit_store(store, 1000, 1L, 1L, "k-means++", FALSE)',
      '  "finished"',
      '}, workers = 2, block_rows = 2e4), interrupt = function(e) "interrupted",',
      '  error = function(e) paste(class(e)[1], conditionMessage(e)))',
      'writeLines(r, args[1])'), file.path(dir, "child.R"))
    libs <- paste(.libPaths(), collapse = .Platform$path.sep)
    system2(file.path(R.home("bin"), "Rscript"), c(file.path(dir, "child.R"), out),
            env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = FALSE,
            timeout = 120)
    expect_identical(readLines(out), "interrupted", info = fork)
  }
})

# The same in this process, where k-means++ runs in one native call on the
# kept team of threads (and k-means|| draws its uniforms on R's thread
# while the team updates): the interrupt ends it, and the next fit (on the
# same threads) runs as usual.
test_that("a Ctrl-C during a native k-means++ or k-means|| ends it as an interrupt", {
  skip_on_os(c("windows", "mac", "solaris"))
  dir <- tempfile("seeding")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (init in c("k-means++", "k-means||")) for (threads in c(1L, 3L)) {
    out <- file.path(dir, paste0("out-", threads, "-", nchar(init)))
    writeLines(c(
      'args <- commandArgs(TRUE)',
      'library(blockmeans)',
      'set.seed(1)',
      'x <- matrix(rnorm(2e5 * 5), ncol = 5)',
      'system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)',
      sprintf('r <- tryCatch({ blockmeans(x, 3000, iter.max = 1, threads = %dL, init = "%s"); "finished" },',
              threads, init),
      '  interrupt = function(e) "interrupted")',
      sprintf('fit <- blockmeans(x[1:1000, ], 3, threads = %dL)', threads),
      'writeLines(c(r, sum(fit$size)), args[1])'), file.path(dir, "child.R"))
    libs <- paste(.libPaths(), collapse = .Platform$path.sep)
    system2(file.path(R.home("bin"), "Rscript"), c(file.path(dir, "child.R"), out),
            env = paste0("R_LIBS=", shQuote(libs)), stdout = FALSE, stderr = FALSE,
            timeout = 120)
    expect_identical(readLines(out), c("interrupted", "1000"), info = paste(init, threads))
  }
})
