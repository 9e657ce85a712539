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
