# Blocks on worker processes. One cluster of two local workers serves the
# whole file; worker processes find the package through R_LIBS, which
# tools/run-tests.R sets.

cl <- parallel::makePSOCKcluster(2)

worker_calls <- function(cl) {
  unlist(parallel::clusterCall(cl, function() {
    length(ls(blockmeans:::.worker_state))
  }))
}

mixture_blocks <- function(seed, rows, p = 3, k = 4) {
  set.seed(seed)
  means <- matrix(rnorm(k * p, sd = 3), k)
  lapply(rows, function(n) {
    means[sample.int(k, n, TRUE), , drop = FALSE] + matrix(rnorm(n * p), n)
  })
}

test_that("in-process, one and two workers give the same fit, bit for bit", {
  blocks <- mixture_blocks(1, c(120, 35, 300, 7, 90))
  x <- do.call(rbind, blocks)
  cases <- list(
    list(x = blocks, centers = 4, init = "k-means++", nstart = 2),
    list(x = blocks, centers = 5, init = "random", nstart = 3),
    list(x = blocks, centers = 4, init = "k-means||", nstart = 2),
    list(x = lapply(blocks, as.data.frame), centers = 3, init = "k-means||",
         nstart = 1),
    list(x = x, centers = 4, init = "k-means++", nstart = 1, block_rows = 64),
    list(x = blocks, centers = x[c(1, 200, 400), ], init = "k-means++",
         nstart = 1)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    run <- function(workers) {
      set.seed(10 + i)
      fit <- suppressWarnings(blockmeans(
        cs$x, cs$centers, iter.max = 20, nstart = cs$nstart, init = cs$init,
        workers = workers, block_rows = cs$block_rows))
      list(fit = fit, seed = .Random.seed)
    }
    local <- run(NULL)
    one <- run(cl[1])
    two <- run(cl)
    expect_identical(one, local, info = i)
    expect_identical(two, local, info = i)
  }
  expect_identical(worker_calls(cl), c(0L, 0L))
})

test_that("a fork cluster (connections without XDR) gives the same fit", {
  skip_on_os("windows")
  blocks <- mixture_blocks(9, c(60, 140, 90))
  forked <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(forked))
  set.seed(4)
  local <- blockmeans(blocks, 3, nstart = 2, init = "k-means||")
  set.seed(4)
  expect_identical(blockmeans(blocks, 3, nstart = 2, init = "k-means||",
                              workers = forked), local)
})

test_that("errors of a pass name the block by its number over all blocks", {
  blocks <- mixture_blocks(8, c(50, 200, 30, 60))
  blocks[[3]][7, ] <- 1e200
  for (workers in list(NULL, cl)) {
    expect_error(blockmeans(blocks, blocks[[1]][1:2, ], workers = workers),
                 "block 3: 1 rows have no center at a finite distance")
  }
  expect_identical(worker_calls(cl), c(0L, 0L))
})

test_that("workers split a single matrix into blocks of at least 65,536 rows", {
  # 4 blocks, the last of 3,392 rows
  x <- do.call(rbind, mixture_blocks(2, 2e5))
  # a short run: the layout is the point, not convergence
  fit_on <- function(...) {
    set.seed(3)
    suppressWarnings(blockmeans(x, 3, iter.max = 5, ...))
  }
  local <- fit_on(block_rows = 65536)
  expect_identical(fit_on(workers = cl), local)
  # workers started for the call as new R processes load the package from
  # this process's library (not only from R_LIBS) and are stopped at the
  # call's end
  before <- nrow(showConnections())
  old <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = "")
  op <- options(blockmeans.fork = FALSE)
  fit <- fit_on(workers = 1)
  options(op)
  Sys.setenv(R_LIBS = old)
  expect_identical(fit, local)
  expect_identical(nrow(showConnections()), before)
})

# The processes whose parent is this one (Linux: from /proc).
child_pids <- function() {
  stats <- Sys.glob("/proc/[0-9]*/stat")
  ppid <- vapply(stats, function(f) {
    # (a process may end meanwhile)
    line <- tryCatch(suppressWarnings(readLines(f, warn = FALSE)), error = function(e) "")
    # the fields after the command, which is in parentheses
    fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
    if (length(fields) >= 2) fields[2] else ""
  }, "")
  as.integer(basename(dirname(stats[ppid == as.character(Sys.getpid())])))
}

test_that("forked workers take their blocks from memory: the same fit, no process left", {
  skip_on_os(c("windows", "mac", "solaris"))
  before <- child_pids()
  blocks <- mixture_blocks(21, c(300, 45, 700, 10, 260))
  x <- do.call(rbind, blocks)
  x0 <- x + 0
  cases <- list(
    list(x = blocks, centers = 4, init = "k-means||", nstart = 2),
    list(x = x, centers = 3, init = "k-means++", nstart = 1),
    list(x = x, centers = 5, init = "random", nstart = 2, block_rows = 100)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    run <- function(workers) {
      set.seed(30 + i)
      fit <- suppressWarnings(blockmeans(
        cs$x, cs$centers, iter.max = 30, nstart = cs$nstart, init = cs$init,
        workers = workers, block_rows = cs$block_rows))
      list(fit = fit, seed = .Random.seed)
    }
    local <- run(NULL)
    expect_identical(run(2), local, info = i)
    op <- options(blockmeans.fork = FALSE)
    expect_identical(run(2), local, info = i)
    options(op)
  }
  expect_identical(x, x0)
  expect_identical(setdiff(child_pids(), before), integer(0))
  # an error on the workers: the forks are reaped all the same
  bad <- blocks
  bad[[3]][7, ] <- 1e200
  expect_error(blockmeans(bad, bad[[1]][1:2, ], workers = 2),
               "block 3: 1 rows have no center at a finite distance")
  expect_identical(setdiff(child_pids(), before), integer(0))

  # a system that refuses the second fork: the forks made are reaped and
  # the workers are new R processes, the fit the same
  ns <- asNamespace("parallel")
  real <- get("mcparallel", ns)
  made <- 0
  unlockBinding("mcparallel", ns)
  assign("mcparallel", function(...) {
    made <<- made + 1
    if (made > 1) stop("unable to fork") else real(...)
  }, envir = ns)
  on.exit({ assign("mcparallel", real, envir = ns); lockBinding("mcparallel", ns) })
  set.seed(5)
  fit <- blockmeans(blocks, 3, workers = 2)
  set.seed(5)
  expect_identical(fit, blockmeans(blocks, 3))
  expect_identical(made, 2)
  expect_identical(setdiff(child_pids(), before), integer(0))
})

test_that("block files are read by the workers: .rds and .csv", {
  blocks <- mixture_blocks(4, c(80, 150, 60))
  blocks <- lapply(blocks, function(b) `colnames<-`(b, c("a", "b", "c")))
  dir <- tempfile("blocks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, c("one.rds", "two.csv", "three.RDS"))
  saveRDS(blocks[[1]], files[1])
  write.csv(blocks[[2]], files[2], row.names = FALSE)
  saveRDS(as.data.frame(blocks[[3]]), files[3])
  as_read <- list(blocks[[1]], as.matrix(read.csv(files[2])), blocks[[3]])

  set.seed(5)
  local <- blockmeans(as_read, 3, nstart = 2)
  set.seed(5)
  expect_identical(blockmeans(files, 3, nstart = 2), local)
  set.seed(5)
  fit <- blockmeans(files, 3, nstart = 2, workers = cl)
  expect_identical(fit, local)
  expect_identical(predict(fit, files, workers = cl), fit$cluster)
  expect_identical(predict(fit, as_read, workers = cl),
                   predict(fit, as_read))
})

test_that("every store answers every method with the local store's per-block list", {
  # blocks of unequal weight, so that each worker's slot holds blocks out
  # of block order; row names on one block only
  blocks <- mixture_blocks(6, c(40, 90, 25, 70, 55))
  rownames(blocks[[2]]) <- sprintf("r%d", seq_len(90))
  dir <- tempfile("contract")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, sprintf("b%d.rds", seq_along(blocks)))
  for (b in seq_along(blocks)) saveRDS(blocks[[b]], files[b])
  centers <- blocks[[1]][1:3, ]
  calls <- function(store, on_files = TRUE) {
    on.exit(store$close())
    out <- list(store$reset(), store$pass(centers), store$pass(centers, prune = TRUE),
                store$wss(centers), store$totss(NULL), store$totss(colMeans(centers)),
                store$colsums(), store$keep(), store$kept_labels(), store$block_rownames(),
                store$d2_add(centers[1, , drop = FALSE]), store$d2_pick(4L, 0.5),
                store$oversample(c(11L, 12L, 13L, 14L, 15L), 0.01),
                store$d2_add(centers[2:3, ]), store$nearest_counts(centers),
                store$nearest_counts(rbind(centers[1, ], centers[2:3, ])),
                store$d2_clear(), store$rows(c(200L, 1L, 95L, 41L, 280L)))
    if (on_files) {
      out$files <- store$write_labels(dir)
      out$written <- lapply(out$files, readLines)
    }
    out
  }
  local <- calls(blockmeans:::local_store(blocks), on_files = FALSE)
  expect_length(local[[2]], length(blocks))
  expect_null(local[[1]])
  in_memory <- blockmeans:::make_store(blocks, blockmeans:::cluster_link(cl))
  expect_identical(calls(in_memory, on_files = FALSE), local)
  stores <- list(
    resident = blockmeans:::make_store(files, NULL),
    streamed = blockmeans:::make_store(files, NULL, resident = FALSE),
    workers = blockmeans:::make_store(files, blockmeans:::cluster_link(cl)),
    streamed_workers = blockmeans:::make_store(files, blockmeans:::cluster_link(cl),
                                               resident = FALSE))
  on_files <- lapply(stores, calls)
  expect_identical(unname(on_files$resident[seq_along(local)]), local)
  for (nm in names(on_files)) expect_identical(on_files[[nm]], on_files$resident, info = nm)
  expect_identical(worker_calls(cl), c(0L, 0L))
})

test_that("bad block files give errors naming the file; the cluster stays usable", {
  dir <- tempfile("bad")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- function(name) file.path(dir, name)
  good <- matrix(as.double(1:20), 10, dimnames = list(NULL, c("u", "v")))
  saveRDS(good, path("good.rds"))
  saveRDS(good[, 1, drop = FALSE], path("narrow.rds"))
  saveRDS(`colnames<-`(good, c("u", "w")), path("renamed.rds"))
  saveRDS(replace(good, 3, NA), path("missing.rds"))
  writeLines("not an rds file", path("garbage.rds"))
  writeLines(c("u,v", "1,a", "2,b"), path("text.csv"))
  saveRDS(list(1, 2), path("list.rds"))

  cases <- list(
    c("absent.rds", "absent.rds' does not exist"),
    c("narrow.rds", "narrow.rds' has 1 columns"),
    c("renamed.rds", "renamed.rds' has other column names"),
    c("missing.rds", "missing.rds' has missing or infinite values in column u"),
    c("garbage.rds", "cannot read block file '.*garbage.rds'"),
    c("text.csv", "text.csv', line 2: 'a' is not a number in column v"),
    c("list.rds", "list.rds' must be a numeric matrix")
  )
  for (cs in cases) {
    files <- c(path("good.rds"), path(cs[1]))
    expect_error(blockmeans(files, 2, workers = cl), cs[2], info = cs[1])
    expect_error(blockmeans(files, 2), cs[2], info = cs[1])
  }
  expect_error(blockmeans(path("good.dat"), 2, workers = cl),
               "'x' must be .* not '.*good.dat'")
  expect_identical(worker_calls(cl), c(0L, 0L))
  set.seed(1)
  expect_identical(blockmeans(path("good.rds"), 2, workers = cl)$size, c(5L, 5L))
})

test_that("bad workers and block_rows arguments are named", {
  x <- matrix(as.double(1:20), 10)
  for (w in list("two", 0, 1.5, c(1, 2), NA)) {
    expect_error(blockmeans(x, 2, workers = w), "'workers' must be NULL")
  }
  expect_error(blockmeans(list(x, x), 2, block_rows = 5, workers = cl),
               "'block_rows' splits a single matrix")
  expect_error(blockmeans(x, 2, block_rows = 0, workers = cl),
               "'block_rows' must be a whole number")
})

test_that("k-means|| without workers: good starts, the caller's generator kept", {
  # five far-apart clusters: every start should find them
  set.seed(6)
  truth <- sample.int(5, 1000, TRUE)
  x <- cbind(truth * 100, (truth %% 2) * 100) + matrix(rnorm(2000), 1000)
  blocks <- list(x[1:400, ], x[401:650, ], x[651:1000, ])
  for (s in 1:5) {
    set.seed(s)
    fit <- blockmeans(blocks, 5, init = "k-means||")
    expect_true(all(rowSums(table(fit$cluster, truth) > 0) == 1), info = s)
  }
  old <- RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind(old[1], old[2], old[3]))
  set.seed(1)
  a <- blockmeans(blocks, 5, init = "k-means||")
  after <- .Random.seed
  expect_identical(RNGkind()[1], "L'Ecuyer-CMRG")
  set.seed(1)
  b <- blockmeans(blocks, 5, init = "k-means||", workers = cl)
  expect_identical(b, a)
  expect_identical(.Random.seed, after)
  expect_error(blockmeans(rbind(x[1:3, ], x[1:3, ]), 4, init = "k-means||"),
               "more cluster centers than distinct data points")
})

test_that("a worker without the package gives an error naming it", {
  # a fresh worker that sees only R's own library, as on a machine where the
  # package was never installed
  bare <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(bare))
  # (by name: a closure from here would bring this package with it)
  parallel::clusterCall(bare, ".libPaths", tempfile("lib"), include.site = FALSE)
  expect_error(blockmeans(matrix(as.double(1:20), 10), 2, workers = bare),
               "worker 1 \\(localhost\\): the package blockmeans is not installed")
  expect_identical(parallel::clusterCall(bare, function() 2)[[1]], 2)
})

test_that("a socket cluster is sent a small function and gets TCP_NODELAY", {
  # the function sent reaches the installed package by name: no byte code
  # and no package code travel with a request
  expect_lt(length(serialize(blockmeans:::shipped_op(), NULL)), 2000)
  x <- matrix(as.double(1:40), 20)
  expect_identical(blockmeans(x, x[1:2, ], workers = cl), blockmeans(x, x[1:2, ]))
  # each worker turned it on for its connection to this process
  set <- unlist(parallel::clusterCall(cl, function() {
    get(".worker_self", envir = asNamespace("blockmeans"))$no_delay
  }))
  expect_identical(set, c(1L, 1L))
})

test_that("a mirai cluster gives the in-process fit, its nodes served by any process", {
  skip_if_not_installed("mirai")
  mc <- mirai::make_cluster(3)
  on.exit(parallel::stopCluster(mc))
  blocks <- mixture_blocks(11, c(300, 40, 220, 90, 150, 10, 60))
  for (init in c("k-means++", "k-means||")) {
    set.seed(21)
    local <- blockmeans(blocks, 4, nstart = 2, init = init, iter.max = 30)
    set.seed(21)
    fit <- blockmeans(blocks, 4, nstart = 2, init = init, iter.max = 30, workers = mc)
    expect_identical(fit, local, info = init)
  }
  expect_identical(predict(fit, blocks[3:4], workers = mc), predict(fit, blocks[3:4]))
  # the sockets of a cluster stopped unused are garbage, served by threads
  # that forks do not have: they are finalized before forking, not in the
  # forks (where it crashed them); in a fresh process, where it showed
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    'suppressPackageStartupMessages(library(blockmeans))',
    'cl <- mirai::make_cluster(1)',
    'parallel::stopCluster(cl)',
    'options(blockmeans.worker_timeout = 20)',
    'x <- matrix(rnorm(1e4 * 4), ncol = 4)',
    'set.seed(1); a <- suppressWarnings(blockmeans(x, 3, workers = 1))',
    'set.seed(1); cat("\\nsame:", identical(a, suppressWarnings(blockmeans(x, 3))), "\\n")'), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script,
                                  stdout = TRUE, stderr = TRUE))
  expect_true("same: TRUE " %in% out, info = paste(out, collapse = "\n"))
})

test_that("each reply is taken only from the process that holds the blocks", {
  blocks <- mixture_blocks(12, c(120, 80, 200))
  # both nodes of this cluster are one process: it holds both shares and
  # answers once for both
  same <- structure(list(cl[[1]], cl[[1]]), class = class(cl))
  set.seed(3)
  local <- blockmeans(blocks, 3, nstart = 2)
  set.seed(3)
  expect_identical(blockmeans(blocks, 3, nstart = 2, workers = same), local)

  # node 2 is served by another process once the blocks are sent
  other <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(other))
  real <- blockmeans:::cluster_link(cl)
  moved <- blockmeans:::cluster_link(structure(list(cl[[1]], other[[1]]), class = class(cl)))
  use <- real
  link <- real
  link$round <- function(...) use$round(...)
  store <- blockmeans:::worker_store(link, n = c(120L, 80L, 200L),
                                     get_block = function(b) blocks[[b]])
  centers <- blocks[[1]][1:3, ]
  expect_identical(store$pass(centers), blockmeans:::local_store(blocks)$pass(centers))
  use <- moved
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  err <- expect_error(store$pass(centers), class = "blockmeans_worker_lost")
  expect_match(conditionMessage(err), sprintf(
    "worker 2 \\(localhost\\), pid %d holds blocks of this call, but the reply came from pid %d",
    pids[2], parallel::clusterCall(other, Sys.getpid)[[1]]))
  use <- real
  store$close()
  expect_identical(worker_calls(cl), c(0L, 0L))
})

# Runs `script` in a child R process in a session of its own, waits for the
# file "ready" it writes, sends SIGINT to its process group and returns
# what the child wrote to "out".
interrupt_child <- function(script, after = 1) {
  dir <- tempfile("sigint")
  dir.create(dir)
  writeLines(script, file.path(dir, "child.R"))
  system(paste("setsid", shQuote(file.path(R.home("bin"), "Rscript")),
               shQuote(file.path(dir, "child.R")), shQuote(dir),
               ">", shQuote(file.path(dir, "log")), "2>&1"), wait = FALSE)
  wait_for <- function(f, secs) {
    for (i in seq_len(secs * 20)) if (file.exists(f)) return(TRUE) else Sys.sleep(0.05)
    FALSE
  }
  ready <- file.path(dir, "ready")
  if (!wait_for(ready, 120)) stop("the child did not start: ", paste(readLines(file.path(dir, "log")), collapse = "\n"))
  Sys.sleep(after)
  pid <- readLines(ready)[1]
  system2("kill", c("-INT", paste0("-", pid)))
  if (!wait_for(file.path(dir, "out"), 120)) {
    system2("kill", c("-KILL", paste0("-", pid)))
    stop("the child did not end after SIGINT: ", paste(readLines(file.path(dir, "log")), collapse = "\n"))
  }
  Sys.sleep(0.2)
  out <- readLines(file.path(dir, "out"))
  unlink(dir, recursive = TRUE)
  out
}

test_that("SIGINT to the caller's process group ends a fit on workers and leaves no state", {
  skip_on_os(c("windows", "mac"))
  skip_if(!nzchar(Sys.which("setsid")))
  common <- c(
    'dir <- commandArgs(TRUE)[1]',
    'library(blockmeans)',
    'set.seed(1)',
    'x <- matrix(rnorm(4e5 * 10), ncol = 10)',
    'fit <- function(workers) tryCatch(blockmeans(x, 300, iter.max = 1e5, init = "random", workers = workers),',
    '  interrupt = function(e) "interrupted")')
  # a cluster of the caller's, its workers in the caller's process group
  # (they ignore SIGINT while they hold blocks): the call ends; the cluster
  # then holds none of its state and a next fit on it is the same as in
  # this process, or, when the Ctrl-C cut a reply short on the caller's
  # side (R's socket reads stop on it), fails naming the worker: never a
  # different fit. The next fit has a block on each node, so that it meets
  # a node left unreadable
  out <- interrupt_child(c(common,
    'cl <- parallel::makePSOCKcluster(2)',
    'writeLines(as.character(Sys.getpid()), file.path(dir, "ready"))',
    'r <- fit(cl)',
    'again <- tryCatch(identical(blockmeans(x[1:1000, ], x[1:3, ], workers = cl, block_rows = 500),',
    '                            blockmeans(x[1:1000, ], x[1:3, ], block_rows = 500)),',
    '  blockmeans_worker_lost = function(e) "lost")',
    'state <- if (isTRUE(again)) paste(unlist(parallel::clusterCall(cl, function() length(ls(blockmeans:::.worker_state)))), collapse = " ") else "-"',
    'writeLines(c(r, again, state), file.path(dir, "out"))'))
  expect_identical(out[1], "interrupted")
  expect_true(identical(out[2:3], c("TRUE", "0 0")) || identical(out[2:3], c("lost", "-")),
              info = paste(out, collapse = " "))

  # workers started by the call, forks of the caller or new R processes,
  # in a session of their own: the interrupt ends the call and the workers
  # are gone (forks reaped)
  for (fork in c(TRUE, FALSE)) {
    out <- interrupt_child(c(common,
      sprintf('options(blockmeans.fork = %s)', fork),
      'pids <- NULL',
      'r <- tryCatch(blockmeans:::with_store(x, function(store) {',
      '  pids <<- store$workers()$pids',
      '  writeLines(as.character(Sys.getpid()), file.path(dir, "ready"))',
      '  blockmeans:::fit_store(store, 300, 1e5, 1L, "random", FALSE)',
      '}, workers = 2), interrupt = function(e) "interrupted")',
      'for (i in 1:200) if (any(file.exists(file.path("/proc", pids)))) Sys.sleep(0.05)',
      'writeLines(c(r, any(file.exists(file.path("/proc", pids)))), file.path(dir, "out"))'))
    expect_identical(out, c("interrupted", "FALSE"), info = fork)
  }
})

test_that("a forked worker that crashes ends the fit and leaves the caller's temporary files", {
  skip_on_os(c("windows", "mac"))
  blocks <- mixture_blocks(13, c(200, 150, 100))
  centers <- blocks[[1]][1:3, ]
  marker <- tempfile("marker")
  writeLines("kept", marker)
  on.exit(unlink(marker))
  old <- options(blockmeans.fork = TRUE)
  on.exit(options(old), add = TRUE)
  blockmeans:::with_store(blocks, function(store) {
    pid <- store$workers()$pids[1]
    tools::pskill(pid, 11L)  # SIGSEGV
    for (i in 1:100) if (file.exists(file.path("/proc", pid))) Sys.sleep(0.02)
    expect_error(store$pass(centers), class = "blockmeans_worker_lost")
  }, workers = 2)
  expect_true(dir.exists(tempdir()))
  expect_true(file.exists(marker))
})

test_that("workers that blockmeans starts: out of a Ctrl-C's reach, a timeout", {
  skip_on_os(c("windows", "mac"))
  blocks <- mixture_blocks(13, c(200, 150, 100))
  centers <- blocks[[1]][1:3, ]
  status <- function(pid, field) {
    line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
    sub("^[^:]*:[[:space:]]*", "", line)
  }
  for (fork in c(TRUE, FALSE)) {
    pids <- NULL
    old <- options(blockmeans.fork = fork)
    blockmeans:::with_store(blocks, function(store) {
      pids <<- store$workers()$pids
      # forks of this process, or not; in a session of their own either
      # way: a terminal's Ctrl-C does not reach them
      expect_identical(vapply(pids, status, "", "PPid") == as.character(Sys.getpid()),
                       rep(fork, 2))
      sid <- function(pid) scan(sprintf("/proc/%d/stat", pid), what = "", quiet = TRUE)[6]
      if (fork || nzchar(Sys.which("setsid"))) {
        expect_false(any(vapply(pids, sid, "") == sid(Sys.getpid())))
      }
      expect_identical(store$pass(centers), blockmeans:::local_store(blocks)$pass(centers))
      # a stopped worker: the request times out, naming the worker
      old <- options(blockmeans.worker_timeout = 1)
      on.exit(options(old))
      tools::pskill(pids[2], tools::SIGSTOP)
      err <- expect_error(store$pass(centers), class = "blockmeans_worker_lost")
      expect_match(conditionMessage(err), sprintf("worker 2 \\(localhost, pid %d\\) stopped responding", pids[2]))
    }, workers = 2)
    options(old)
    # the stopped worker is killed, the other has ended
    for (i in 1:100) if (any(file.exists(file.path("/proc", pids)))) Sys.sleep(0.05)
    expect_false(any(file.exists(file.path("/proc", pids))), info = fork)
  }
})

# The sockets of processes `pids` that listen for TCP connections.
listening_sockets <- function(pids) {
  inodes <- unlist(lapply(pids, function(pid) {
    links <- Sys.readlink(dir(sprintf("/proc/%d/fd", pid), full.names = TRUE))
    sub("^socket:\\[([0-9]+)\\]$", "\\1", grep("^socket:", links, value = TRUE))
  }))
  tables <- c("/proc/net/tcp", "/proc/net/tcp6")
  rows <- unlist(lapply(tables[file.exists(tables)], function(f) readLines(f)[-1L]))
  fields <- strsplit(trimws(rows), "[[:space:]]+")
  # the state "0A" is LISTEN; field 10 the socket's inode
  listen <- vapply(fields, function(f) if (f[4L] == "0A") f[10L] else NA_character_, "")
  intersect(inodes, listen[!is.na(listen)])
}

test_that("forks listen on no port; Rscript workers' start is not held by other clients", {
  skip_on_os(c("windows", "mac", "solaris"))
  blocks <- mixture_blocks(13, c(200, 150, 100))
  # forks talk over socket pairs: nothing of this process or of theirs
  # listens while they start or serve
  old <- options(blockmeans.fork = TRUE)
  on.exit(options(old))
  before <- listening_sockets(Sys.getpid())
  blockmeans:::with_store(blocks, function(store) {
    pids <- store$workers()$pids
    expect_length(setdiff(listening_sockets(c(Sys.getpid(), pids)), before), 0L)
    expect_identical(store$pass(blocks[[1]][1:3, ]),
                     blockmeans:::local_store(blocks)$pass(blocks[[1]][1:3, ]))
  }, workers = 2)

  # Rscript workers: clients that connect first to the port the workers
  # call back to, 30 that send part of a secret and one that sends
  # nothing, are sent nothing and cost the start nothing (read one at a
  # time, each partial secret cost 2 s)
  port <- NULL
  for (p in 40000L + (Sys.getpid() * 13L + 0:50) %% 20000L) {
    s <- tryCatch(serverSocket(p), error = function(e) NULL)
    if (!is.null(s)) { close(s); port <- p; break }
  }
  dir <- tempfile("impostor")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(c(
    'args <- commandArgs(TRUE); dir <- args[1]; port <- as.integer(args[2])',
    'writeLines("", file.path(dir, "ready"))',
    'dial <- function() tryCatch(suppressWarnings(socketConnection("127.0.0.1", port,',
    '  blocking = TRUE, open = "a+b", timeout = 60)), error = function(e) NULL)',
    'con <- NULL',
    'for (i in 1:6000) {',
    '  con <- dial()',
    '  if (!is.null(con)) break',
    '  Sys.sleep(0.01)',
    '}',
    'partial <- lapply(1:30, function(i) { c <- dial(); if (!is.null(c)) writeBin(as.raw(i), c); c })',
    'got <- 0',
    'if (!is.null(con)) repeat {',
    '  b <- tryCatch(readBin(con, "raw", 65536), error = function(e) raw(0))',
    '  if (!length(b)) break',
    '  got <- got + length(b)',
    '}',
    'writeLines(c(as.character(!is.null(con)), as.character(got),',
    '  as.character(sum(!vapply(partial, is.null, NA)))), file.path(dir, "out"))'),
    file.path(dir, "impostor.R"))
  system2(file.path(R.home("bin"), "Rscript"), c(file.path(dir, "impostor.R"), dir, port),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  for (i in 1:1200) if (file.exists(file.path(dir, "ready"))) break else Sys.sleep(0.05)
  options(blockmeans.worker_port = port, blockmeans.fork = FALSE)
  set.seed(8)
  took <- system.time(fit <- blockmeans(blocks, 3, iter.max = 50, workers = 2))[["elapsed"]]
  options(old)
  set.seed(8)
  expect_identical(fit, blockmeans(blocks, 3, iter.max = 50))
  expect_lt(took, 20)
  for (i in 1:1200) if (file.exists(file.path(dir, "out"))) break else Sys.sleep(0.05)
  expect_identical(readLines(file.path(dir, "out")), c("TRUE", "0", "30"))
})

# Block files of mixture_blocks() in a temporary directory.
block_files_of <- function(blocks) {
  dir <- tempfile("lost")
  dir.create(dir)
  files <- file.path(dir, sprintf("block%d.rds", seq_along(blocks)))
  for (b in seq_along(blocks)) saveRDS(blocks[[b]], files[b])
  files
}

# The fit of `x` on `workers` with worker victim[i] killed (SIGKILL) just
# before the at[i]-th call of the store's `method`; `before` runs first.
# The fit, the pids killed and the messages of the warnings of lost workers.
fit_killing <- function(x, workers, method, at, init = "k-means++",
                        nstart = 2L, resident = TRUE, victim = 2L,
                        before = function() NULL, block_rows = NULL) {
  killed <- integer(0)
  warned <- character(0)
  set.seed(31)
  fit <- withCallingHandlers(blockmeans:::with_store(x, function(store) {
    pids <- store$workers()$pids
    if (is.null(pids)) pids <- unlist(parallel::clusterCall(workers, Sys.getpid))
    real <- store[[method]]
    calls <- 0L
    store[[method]] <- function(...) {
      calls <<- calls + 1L
      for (v in victim[at == calls]) {
        before()
        killed <<- c(killed, pids[v])
        tools::pskill(pids[v], tools::SIGKILL)
      }
      real(...)
    }
    blockmeans:::fit_store(store, 4, 20L, nstart, init, 0L)
  }, workers = workers, resident = resident, block_rows = block_rows),
  blockmeans_worker_replaced = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(fit = fit, pids = killed, warned = warned)
}

test_that("a worker lost mid-fit is survived when its blocks are files", {
  skip_on_os("windows")
  blocks <- mixture_blocks(14, c(150, 60, 240, 40, 130, 90))
  files <- block_files_of(blocks)
  on.exit(unlink(dirname(files[1]), recursive = TRUE))
  expected <- function(init) {
    set.seed(31)
    blockmeans(blocks, 4, iter.max = 20, nstart = 2, init = init)
  }
  # where the loss falls decides what the journal must give back: the
  # labels of the last pass (pass, wss), the distances of the starts (d2_*,
  # oversample), the labels kept from the first start (a pass of the
  # second start, labels), every row of the data (rows)
  cases <- list(
    list(init = "k-means++", method = "pass", at = 3),
    list(init = "k-means++", method = "wss", at = 1),
    list(init = "k-means++", method = "d2_add", at = 3),
    list(init = "k-means++", method = "pass", at = 14),
    list(init = "random", method = "rows", at = 2),
    list(init = "random", method = "kept_labels", at = 1),
    list(init = "k-means||", method = "nearest_counts", at = 1),
    list(init = "k-means||", method = "oversample", at = 2),
    # two lost in one round; then one lost after the other, the second
    # holding blocks it took over from the first
    list(init = "k-means++", method = "pass", at = c(4, 4), victim = c(2, 3)),
    list(init = "k-means++", method = "pass", at = c(3, 8), victim = c(2, 3)),
    # workers that run Rscript, not forks
    list(init = "k-means++", method = "pass", at = 5, fork = FALSE)
  )
  for (cs in cases) {
    info <- paste(unlist(cs), collapse = " ")
    old <- options(blockmeans.fork = !isFALSE(cs$fork))
    victim <- if (is.null(cs$victim)) 2L else cs$victim
    got <- fit_killing(files, 3, cs$method, cs$at, cs$init, victim = victim)
    options(old)
    expect_identical(got$fit, expected(cs$init), info = info)
    expect_length(got$warned, length(victim))
    for (i in seq_along(victim)) {
      expect_match(got$warned[i], sprintf(paste(
        "^worker %d \\(localhost, pid %d\\) was lost .*; its blocks? [0-9, ]+",
        "(is|are) read again from (its file|their files) by worker"),
        victim[i], got$pids[i]), info = info)
    }
  }

  # a cluster of the caller's, streaming from the files: the failed
  # request is asked again of the others, which answer it from their last
  # reply
  psock <- parallel::makePSOCKcluster(2)
  on.exit({
    parallel::stopCluster(psock[1])
    close(psock[[2]]$con)
  }, add = TRUE)
  got <- fit_killing(files, psock, "pass", 5, resident = FALSE)
  expect_identical(got$fit, expected("k-means++"))
  expect_length(got$warned, 1L)
  expect_match(got$warned, sprintf(
    "^worker 2 \\(localhost\\), pid %d was lost .* by worker 1 \\(localhost\\), pid [0-9]+,",
    got$pids))
  expect_identical(worker_calls(psock[1]), 0L)
})

test_that("blocks of a lost worker are not read again from changed files or by nobody", {
  skip_on_os("windows")
  blocks <- mixture_blocks(15, c(100, 80, 120))
  files <- block_files_of(blocks)
  on.exit(unlink(dirname(files[1]), recursive = TRUE))
  # worker 2 holds block 1 (the largest file first goes to worker 1)
  change <- function() {
    saveRDS(blocks[[1]][-1, ], files[1])
    saveRDS(blocks[[2]][-1, ], files[2])
  }
  expect_error(fit_killing(files, 2, "pass", 3, before = change),
               "block file '.*block[12].rds' changed since the fit first read it")
  expect_error(fit_killing(files[1], 1, "pass", 2, victim = 1),
               "no other worker is left to read its blocks",
               class = "blockmeans_worker_lost")
  # a rewrite of the same size with its time of change put back, in files
  # streamed from a spill (the survivor parses them again) and in a
  # big.matrix read in place
  keep_time <- function(path, rewrite) {
    was <- file.mtime(path)
    rewrite(path)
    Sys.setFileTime(path, was)
  }
  csv <- sub("rds$", "csv", files)
  for (b in seq_along(blocks)) write.csv(blocks[[b]], csv[b], row.names = FALSE)
  digits <- function(path) {
    lines <- readLines(path)
    writeLines(c(lines[1L], chartr("123456789", "234567891", lines[-1L])), path)
  }
  expect_error(fit_killing(csv, 2, "pass", 3, resident = FALSE,
                           before = function() for (f in csv) keep_time(f, digits)),
               "block file '.*block[0-9].csv' changed since the fit first read it")
  skip_if_not_installed("bigmemory")
  bm <- bigmemory::filebacked.big.matrix(300, 3, type = "double", backingfile = "m.bin",
                                         descriptorfile = "m.desc",
                                         backingpath = dirname(files[1]))
  bm[, ] <- do.call(rbind, blocks)
  bigmemory::flush(bm)
  # worker 2 holds rows 101-200
  nudge <- function(path) {
    bm[150, 2] <- bm[150, 2] + 0.5
    bigmemory::flush(bm)
  }
  expect_error(fit_killing(file.path(dirname(files[1]), "m.desc"), 2, "pass", 3,
                           resident = FALSE, block_rows = 100,
                           before = function() keep_time(file.path(dirname(files[1]), "m.bin"), nudge)),
               "m.desc \\(rows 101-200\\)' changed since the fit first read it")
})

test_that("a mirai daemon lost mid-fit ends it with a classed error", {
  skip_if_not_installed("mirai")
  skip_on_os("windows")
  files <- block_files_of(mixture_blocks(16, c(100, 80, 120)))
  on.exit(unlink(dirname(files[1]), recursive = TRUE))
  mc <- mirai::make_cluster(2)
  on.exit(parallel::stopCluster(mc), add = TRUE)
  pids <- unique(unlist(lapply(1:4, function(i) parallel::clusterCall(mc, Sys.getpid))))
  skip_if(length(pids) < 2L)
  set.seed(2)
  expect_error(blockmeans:::with_store(files, function(store) {
    tools::pskill(pids[2], tools::SIGKILL)
    blockmeans:::fit_store(store, 3, 20L, 1L, "k-means++", 0L)
  }, workers = mc), class = "blockmeans_worker_lost")
})

# last: it kills a worker of the file's cluster
test_that("a worker that dies mid-run gives an error naming it", {
  skip_on_os("windows")
  blocks <- mixture_blocks(7, c(100, 100, 100))
  store <- blockmeans:::worker_store(blockmeans:::cluster_link(cl), n = c(100L, 100L, 100L),
                                     get_block = function(b) blocks[[b]])
  centers <- blocks[[1]][1:3, ]
  expect_identical(store$pass(centers), blockmeans:::local_store(blocks)$pass(centers))
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  system2("kill", c("-9", pid))
  for (i in 1:100) if (!file.exists(file.path("/proc", pid))) break else Sys.sleep(0.05)
  expect_error(store$pass(centers), "worker 2 \\(localhost\\) stopped responding")
  expect_error(store$pass(centers), "worker 2 \\(localhost\\) stopped responding")
  store$close()
  expect_identical(worker_calls(cl[1]), 0L)
})

try(parallel::stopCluster(cl[1]), silent = TRUE)

test_that("Rscript workers that end while starting end the start at once", {
  skip_on_os("windows")
  # a user profile that ends R: the workers never connect
  profile <- tempfile("profile")
  writeLines("quit('no', status = 1)", profile)
  old <- Sys.getenv("R_PROFILE_USER", unset = NA)
  Sys.setenv(R_PROFILE_USER = profile)
  on.exit({
    restore <- if (is.na(old)) Sys.unsetenv("R_PROFILE_USER") else Sys.setenv(R_PROFILE_USER = old)
    unlink(profile)
  })
  t0 <- Sys.time()
  expect_error(blockmeans:::start_workers(2, fork = FALSE),
               "of 2 workers ended while starting \\(pid [0-9]")
  expect_lt(as.numeric(difftime(Sys.time(), t0, units = "secs")), 20)
  expect_length(dir(tempdir(), pattern = "^blockmeans-workers-"), 0L)
})
