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

test_that("workers split a single matrix by a block_rows that depends on n", {
  x <- do.call(rbind, mixture_blocks(2, 1000))
  set.seed(3)
  local <- blockmeans(x, 3, block_rows = ceiling(1000 / 128))
  set.seed(3)
  expect_identical(blockmeans(x, 3, workers = cl), local)
  # workers started for the call load the package from this process's
  # library (not only from R_LIBS) and are stopped at the call's end
  before <- nrow(showConnections())
  old <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = "")
  set.seed(3)
  fit <- blockmeans(x, 3, workers = 1)
  Sys.setenv(R_LIBS = old)
  expect_identical(fit, local)
  expect_identical(nrow(showConnections()), before)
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

# last: it kills a worker of the file's cluster
test_that("a worker that dies mid-run gives an error naming it", {
  skip_on_os("windows")
  blocks <- mixture_blocks(7, c(100, 100, 100))
  store <- blockmeans:::worker_store(blockmeans:::cluster_link(cl), n = c(100L, 100L, 100L),
                                     get_block = function(b) blocks[[b]])
  centers <- blocks[[1]][1:3, ]
  expect_identical(store$pass(centers)$sizes,
                   blockmeans:::local_store(blocks)$pass(centers)$sizes)
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  system2("kill", c("-9", pid))
  for (i in 1:100) if (!file.exists(file.path("/proc", pid))) break else Sys.sleep(0.05)
  expect_error(store$pass(centers), "worker 2 \\(localhost\\) stopped responding")
  expect_error(store$pass(centers), "worker 2 \\(localhost\\) stopped responding")
  store$close()
  expect_identical(worker_calls(cl[1]), 0L)
})

try(parallel::stopCluster(cl[1]), silent = TRUE)
