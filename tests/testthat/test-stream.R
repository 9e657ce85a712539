# Streamed fits (resident = FALSE): blocks spilled once to a private
# directory and read back natively, a file-backed big.matrix read in place.
# The oracle is the resident fit of the same files.

stream_dir <- function(env = parent.frame()) {
  dir <- tempfile("stream")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(dir, recursive = TRUE)), add = TRUE),
          envir = env)
  dir
}

fit_stream <- function(x, centers = 3, ...) {
  set.seed(11)
  suppressWarnings(blockmeans(x, centers, nstart = 2, iter.max = 15, ...))
}

left_in <- function(dir) list.files(dir, recursive = TRUE, all.files = TRUE, include.dirs = TRUE)

test_that("streamed fits from a spill or in place are the resident fit, and leave nothing behind", {
  dir <- stream_dir()
  spill <- file.path(dir, "spill")
  dir.create(spill)
  set.seed(3)
  parts <- lapply(c(70, 1, 45, 120), function(n) {
    matrix(rnorm(n * 3), n, dimnames = list(NULL, c("a", "b", "c"))) + sample(0:3, 1) * 3
  })
  # CSV with row names (kept in memory, not spilled), .rds without
  csv <- file.path(dir, sprintf("p%d.csv", seq_along(parts)))
  for (i in seq_along(parts)) {
    utils::write.csv(data.frame(parts[[i]], row.names = sprintf("r%d_%d", i, seq_len(nrow(parts[[i]])))),
                     csv[i])
  }
  rds <- file.path(dir, sprintf("p%d.rds", seq_along(parts)))
  for (i in seq_along(parts)) saveRDS(parts[[i]], rds[i])
  cases <- list(
    list(x = csv, args = list()),
    list(x = rds, args = list(threads = 3L, init = "k-means||")),
    list(x = rds, args = list(workers = 2L, init = "random"))
  )
  for (cs in cases) {
    want <- do.call(fit_stream, c(list(cs$x), cs$args))
    got <- do.call(fit_stream, c(list(cs$x), cs$args, list(resident = FALSE, spill = spill)))
    expect_identical(got, want, info = basename(cs$x[1]))
    expect_length(left_in(spill), 0L)
  }
  expect_identical(names(fit_stream(csv, resident = FALSE)$cluster)[1:2], c("r1_1", "r1_2"))

  skip_if_not_installed("bigmemory")
  m <- do.call(rbind, parts)
  bm <- bigmemory::as.big.matrix(m, backingfile = "m.bin", descriptorfile = "m.desc",
                                 backingpath = dir)
  desc <- file.path(dir, "m.desc")
  want <- fit_stream(desc, block_rows = 50)
  # read in place: no spill at all
  store <- blockmeans:::make_store(desc, NULL, block_rows = 50, resident = FALSE)
  expect_null(store$spill_dir())
  store$close()
  expect_identical(fit_stream(desc, block_rows = 50, resident = FALSE, threads = 2L), want)
  expect_identical(fit_stream(bm, block_rows = 50, resident = FALSE, spill = spill), want)
  # a big.matrix in memory only is spilled
  shared <- bigmemory::as.big.matrix(m)
  expect_identical(fit_stream(shared, block_rows = 50, resident = FALSE, spill = spill), want)
  expect_length(left_in(spill), 0L)
})

test_that("the spill is private and removed on close and on error; a changed spill or source stops the fit", {
  dir <- stream_dir()
  set.seed(4)
  parts <- lapply(c(30, 50), function(n) matrix(rnorm(n * 2), n))
  f <- file.path(dir, c("a.rds", "b.rds"))
  for (i in 1:2) saveRDS(parts[[i]], f[i])
  store <- blockmeans:::make_store(f, NULL, resident = FALSE, spill = dir)
  sd <- store$spill_dir()
  expect_identical(normalizePath(dirname(sd)), normalizePath(dir))
  if (.Platform$OS.type == "unix") {
    expect_identical(format(file.info(sd)$mode), "700")
  }
  bin <- file.path(sd, "blocks")
  # each block: its doubles, then its norms
  expect_identical(file.size(bin), 8 * (30 * 3 + 50 * 3))
  centers <- parts[[1]][1:2, ]
  first <- store$pass(centers)
  expect_identical(store$pass(centers)[[2]]$centers, first[[2]]$centers)
  # a byte of block 2 changes in the spill
  con <- file(bin, "r+b")
  seek(con, 8 * 30 * 3 + 8, rw = "write")
  writeBin(pi, con)
  close(con)
  expect_error(store$pass(centers),
               "the copy of block file '.*b.rds' in '.*' changed while the fit was reading it")
  store$close()
  expect_false(dir.exists(sd))

  # a block file changed after its first read
  store <- blockmeans:::make_store(f, NULL, resident = FALSE)
  sd <- store$spill_dir()
  Sys.setFileTime(f[2], Sys.time() + 3600)
  expect_error(store$pass(centers), "block file '.*b.rds' changed while the fit was reading it")
  store$close()
  expect_false(dir.exists(sd))

  # an error in the parsing pass leaves no spill
  writeLines("not rds", file.path(dir, "c.rds"))
  expect_error(blockmeans(c(f, file.path(dir, "c.rds")), 2, resident = FALSE, spill = dir),
               "cannot read block file")
  expect_identical(sort(left_in(dir)), sort(basename(c(f, file.path(dir, "c.rds")))))
})

test_that("'spill' is checked and a full disk is named", {
  dir <- stream_dir()
  f <- file.path(dir, "a.rds")
  saveRDS(matrix(as.double(1:20), 10), f)
  errors <- list(
    list(list(spill = 1), "'spill' must be NULL or the path of a directory"),
    list(list(spill = c(dir, dir)), "'spill' must be NULL or the path of a directory"),
    list(list(spill = dir, resident = TRUE), "'spill' holds the blocks of a streamed fit"),
    list(list(spill = file.path(dir, "nowhere")), "'spill': the directory '.*nowhere' does not exist")
  )
  for (e in errors) {
    args <- utils::modifyList(list(x = f, centers = 2, resident = FALSE), e[[1]])
    expect_error(do.call(blockmeans, args), e[[2]], info = e[[2]])
  }
  expect_error(elbow(f, k = 1:2, resident = FALSE, spill = 1), "'spill' must be NULL")

  ns <- asNamespace("blockmeans")
  real <- ns$spill_free
  utils::assignInNamespace("spill_free", function(dir) 100, "blockmeans")
  on.exit(utils::assignInNamespace("spill_free", real, "blockmeans"), add = TRUE)
  expect_error(blockmeans(f, 2, resident = FALSE, spill = dir),
               "'spill': the directory '.*' has 100 bytes free, too little for block '.*a.rds' \\(240 bytes\\)")
  expect_identical(left_in(dir), "a.rds")
})

test_that("an interrupt stops a streamed fit and removes its spill", {
  skip_on_os("windows") # no SIGINT to send
  dir <- stream_dir()
  spill <- file.path(dir, "spill")
  dir.create(spill)
  ready <- file.path(dir, "ready")
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "library(blockmeans)",
    "set.seed(1)",
    "f <- file.path(args[3], sprintf('b%02d.rds', 1:20))",
    "for (i in 1:20) saveRDS(matrix(runif(2e4 * 10), ncol = 10), f[i])",
    "writeLines(as.character(Sys.getpid()), args[1])",
    # many long passes: a minute or more
    "res <- tryCatch({ blockmeans(f, 300, iter.max = 1000, init = 'random',",
    "                             resident = FALSE, spill = args[4], threads = 1);",
    "                  'finished' }, interrupt = function(e) 'interrupted')",
    "left <- length(list.files(args[4], recursive = TRUE, include.dirs = TRUE))",
    "writeLines(c(res, left), args[2])"
  ), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), c(script, ready, out, dir, spill),
          env = paste0("R_LIBS=", shQuote(libs)), wait = FALSE)
  deadline <- Sys.time() + 60
  while (!file.exists(ready) || !length(readLines(ready, warn = FALSE)) ||
         !length(left_in(spill))) {
    if (Sys.time() > deadline) stop("the child did not start")
    Sys.sleep(0.05)
  }
  pid <- as.integer(readLines(ready))
  # inside the passes, after the parsing pass
  Sys.sleep(1.5)
  tools::pskill(pid, tools::SIGINT)
  deadline <- Sys.time() + 30
  while (!file.exists(out) || length(readLines(out, warn = FALSE)) < 2L) {
    if (Sys.time() > deadline) {
      tools::pskill(pid)
      stop("the child did not carry on after the interrupt")
    }
    Sys.sleep(0.05)
  }
  expect_identical(readLines(out), c("interrupted", "0"))
})

test_that("trace = 1 shows the parsing pass as a bar over blocks and bytes", {
  skip_if_not_installed("cli")
  dir <- stream_dir()
  f <- file.path(dir, c("a.rds", "b.rds"))
  for (i in 1:2) saveRDS(matrix(as.double(1:40 + i), 20), f[i])
  old <- options(blockmeans.progress_bar = TRUE, cli.progress_show_after = 0,
                 cli.dynamic = FALSE)
  on.exit(options(old), add = TRUE)
  said <- capture.output(invisible(suppressWarnings(
    blockmeans(f, 2, trace = 1, resident = FALSE))), type = "message")
  expect_true(any(grepl("^reading .* 50% [|] block 1/2", said)))
  expect_true(any(grepl("^reading .*100% [|] block 2/2, [0-9]+ bytes of", said)))
})
