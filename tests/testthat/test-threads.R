# Passes on several threads: the same bits as one thread and as the .Call
# routines, whatever the count; the thread count's default and checks.

thread_counts <- c(1L, 2L, 3L, 8L, 15L)

test_that("any number of threads gives the same fit, stats::kmeans' on one block", {
  # enough rows for many tasks per thread; p = 6 and p = 1 are fewer
  # columns than threads (the update splits the labels too), p = 17 more
  for (shape in list(c(20011, 6, 8), c(9000, 1, 5), c(6000, 17, 12))) {
    set.seed(shape[1])
    x <- random_block(shape[1], shape[2], "mixture", k = shape[3])
    C0 <- x[sample.int(nrow(x), shape[3]), , drop = FALSE]
    ref <- suppressWarnings(kmeans(x, C0, iter.max = 30, algorithm = "Lloyd"))
    # with and without distance bounds
    fits <- lapply(c(TRUE, FALSE), function(prune) lapply(thread_counts, function(t) {
      old <- options(blockmeans.prune = prune)
      on.exit(options(old))
      suppressWarnings(blockmeans(x, C0, iter.max = 30, threads = t))
    }))
    fits <- c(fits[[1]], fits[[2]])
    for (f in fits[-1]) expect_identical(f, fits[[1]])
    info <- paste(shape, collapse = " x ")
    expect_identical(fits[[1]]$cluster, ref$cluster, info = info)
    expect_identical(fits[[1]]$centers, ref$centers, info = info)
    expect_identical(fits[[1]]$size, ref$size, info = info)
    expect_identical(fits[[1]]$iter, ref$iter, info = info)
  }
  # blocks, seeding and predict() on threads
  set.seed(3)
  blocks <- lapply(c(3000, 257, 4100), function(n) random_block(n, 4, "uniform"))
  for (init in c("k-means++", "k-means||")) {
    fits <- lapply(thread_counts, function(t) {
      set.seed(9)
      suppressWarnings(blockmeans(blocks, 6, nstart = 2, init = init,
                                  threads = t))
    })
    for (f in fits[-1]) expect_identical(f, fits[[1]], info = init)
    labels <- lapply(thread_counts, function(t) predict(fits[[1]], blocks, threads = t))
    for (l in labels[-1]) expect_identical(l, labels[[1]])
  }
})

test_that("the threaded pass, norms and sums equal the .Call routines bit for bit", {
  # special values and empty clusters included: the internal entry points
  # take any double data
  for (shape in list(c(5000, 3, 4), c(700, 9, 33), c(300, 1, 2), c(0, 2, 3),
                     c(2600, 40, 1))) {
    set.seed(sum(shape))
    n <- shape[1]; p <- shape[2]; k <- shape[3]
    x <- random_block(n, p, "integer")
    if (n > 10) x[sample.int(n * p, 5)] <- c(NaN, NA, Inf, -Inf, 1e200)
    C <- matrix(runif(k * p, 0, 3), k, p)
    C[1, ] <- 50 # a center that no row is nearest to
    norms <- raw_norm(x, numeric(n))
    want_c <- C + 0; want_cl <- integer(n); want_nc <- integer(k)
    raw_lloyd(x, norms, want_c, want_cl, want_nc)
    prev <- sample(c(NA, seq_len(k)), n, replace = TRUE)
    for (t in thread_counts) {
      cl <- prev + 0L
      r <- blockmeans:::.driver_pass(x, norms, C, cl, t)
      info <- paste(c(shape, t), collapse = " ")
      expect_identical(cl, want_cl, info = info)
      expect_identical(r$centers, want_c, info = info)
      expect_identical(r$size, want_nc, info = info)
      expect_identical(r$changed, sum(!mapply(identical, prev, want_cl)),
                       info = info)
      expect_identical(r$unplaced, sum(is.na(want_cl)), info = info)
      expect_identical(blockmeans:::.driver_norms(x, t), norms, info = info)
    }
  }
})

test_that("one pass over all blocks gives each block's pass and the combined means", {
  # blocks of very different sizes (an empty one, one smaller than a task),
  # clusters with rows in no block, in one block only and in several
  set.seed(8)
  sizes <- c(5000, 0, 3, 1200, 700)
  blocks <- lapply(sizes, function(n) random_block(n, 5, "mixture", k = 4))
  blocks[[5]] <- blocks[[5]] + 40 # only center 5 is near these rows
  C <- rbind(blocks[[1]][1:4, ], blocks[[5]][1, ], rep(1e3, 5))
  norms <- lapply(blocks, row_norms)
  want <- lapply(seq_along(blocks), function(b) {
    cl <- rep(NA_integer_, sizes[b])
    r <- .driver_pass(blocks[[b]], norms[[b]], C, cl, 1L)
    r$cluster <- cl
    r
  })
  sz <- do.call(rbind, lapply(want, `[[`, "size"))
  expect_true(any(colSums(sz > 0) == 1) && any(colSums(sz > 0) > 1) &&
                any(colSums(sz) == 0))
  want_c <- combine_means(lapply(want, `[[`, "centers"), sz, C)
  for (t in thread_counts) for (combine in c(FALSE, TRUE)) {
    labels <- lapply(sizes, function(n) rep(NA_integer_, n))
    r <- .driver_blocks_pass(blocks, norms, C, labels, t, combine = combine)
    info <- paste("threads", t, "combine", combine)
    expect_identical(labels, lapply(want, `[[`, "cluster"), info = info)
    if (combine) {
      # the within-SS of the same labels, stats' order in every block
      expect_identical(.driver_blocks_wss(blocks, C, labels, t),
                       lapply(seq_along(blocks), function(b) {
                         .native_wss_by_term(blocks[[b]], C, labels[[b]])
                       }), info = info)
      expect_identical(r$centers, want_c, info = info)
      expect_identical(r$size, as.integer(colSums(sz)), info = info)
      expect_identical(r$changed, as.double(sum(sizes)), info = info)
    } else {
      expect_identical(r, lapply(want, function(w) w[names(w) != "cluster"]),
                       info = info)
    }
  }
})

test_that("late passes that keep untouched clusters' centers change no bit", {
  # overlapping clusters: late passes move a few rows between a few
  # clusters; a center far from every row keeps no rows (an empty cluster
  # that stays so); stats on one block, every thread count, one matrix and
  # blocks (fewer and more than threads), with the skip on and off, tol too
  set.seed(24)
  k <- 12L
  mu <- matrix(rnorm(k * 5, sd = 1.5), k)
  x <- mu[sample.int(k, 20000, TRUE), ] + matrix(rnorm(20000 * 5), ncol = 5)
  C0 <- rbind(x[sample.int(nrow(x), k - 1L), ], rep(1e3, 5))
  fit <- function(data, t, skip, tol = 0) {
    old <- options(blockmeans.skip_unchanged = skip)
    on.exit(options(old))
    suppressWarnings(blockmeans(data, C0, iter.max = 200, threads = t, tol = tol))
  }
  ref <- suppressWarnings(kmeans(x, C0, iter.max = 200, algorithm = "Lloyd"))
  one <- fit(x, 1L, TRUE)
  expect_gt(one$iter, 20L)
  expect_identical(one$size[k], 0L)
  expect_identical(one$cluster, ref$cluster)
  expect_identical(unname(one$centers[-k, ]), unname(ref$centers[-k, ]))
  expect_identical(one$iter, ref$iter)
  cases <- list(one = x, few = split_rows(x, 7000), many = split_rows(x, 1000))
  for (name in names(cases)) for (tol in c(0, 1e-7)) {
    want <- fit(cases[[name]], 1L, FALSE, tol)
    for (t in c(thread_counts, -15L)) {
      info <- paste(name, "threads", t, "tol", tol)
      expect_identical(fit(cases[[name]], abs(t), t > 0L, tol), want, info = info)
    }
  }
})

test_that("a pass keeps centers only when they are those the last pass returned", {
  # labels already settled for C (no row moves): a continuing pass keeps C
  # for every cluster, even centers that are not the means of their rows;
  # the store accepts that only for the centers its last pass returned
  set.seed(2)
  x <- random_block(3000, 3, "mixture", k = 4)
  norms <- list(row_norms(x))
  labels <- list(rep(NA_integer_, 3000))
  C <- x[1:4, ]
  r <- .driver_blocks_pass(list(x), norms, C, labels, 4L, combine = TRUE)
  again <- .driver_blocks_pass(list(x), norms, r$centers, labels, 4L, combine = TRUE)
  moved <- again$centers + 0.001
  settled <- labels[[1]] + 0L
  kept <- .driver_blocks_pass(list(x), norms, moved, labels, 4L,
                              combine = TRUE, continuing = TRUE)
  expect_identical(labels[[1]], settled)
  expect_identical(kept$centers, moved)
  full <- .driver_blocks_pass(list(x), norms, moved, labels, 4L, combine = TRUE)
  expect_false(identical(full$centers, moved))

  # a store of 4 threads against one of 1 thread (which never skips)
  store <- local_store(list(x), 4L)
  plain <- local_store(list(x), 1L)
  first <- store$pass_combined(C)
  expect_identical(first, store_pass(plain, C))
  # not the centers it returned: the full update
  expect_identical(store$pass_combined(first$centers + 0.001, continuing = TRUE),
                   store_pass(plain, first$centers + 0.001))
  # the labels moved by another pass since: the full update
  store$reset()
  plain$reset()
  first <- store$pass_combined(C)
  store$pass(first$centers)
  store_pass(plain, C)
  store_pass(plain, first$centers)
  expect_identical(store$pass_combined(first$centers, continuing = TRUE),
                   store_pass(plain, first$centers))
})

test_that("passes write only the store's own buffers", {
  set.seed(5)
  x <- random_block(3000, 3, "mixture", k = 4)
  x0 <- x + 0
  for (s in 1:4) {
    set.seed(s)
    fit <- suppressWarnings(blockmeans(x, 4, nstart = 4, threads = 3))
    # a later start must not have overwritten the best start's labels
    expect_identical(predict(fit, x, threads = 2), unname(fit$cluster))
  }
  expect_identical(x, x0)

  # keep() hands its buffers over: a pass after it without reset() must
  # leave the kept labels as they were
  store <- local_store(list(x), 3L)
  store$reset()
  store$pass(x[1:4, ])
  store$keep()
  kept <- store$kept_labels()[[1L]] + 0L
  store$pass(x[c(7, 900, 2000), ])
  expect_identical(store$kept_labels()[[1L]], kept)
  expect_false(identical(store$kept_labels()[[1L]],
                         nearest(x, row_norms(x), x[c(7, 900, 2000), ], 1L)$cluster))
  store$close()
})

test_that("the per-row buffers are filled as rep() fills them, on any threads", {
  # around the ranges of 65536 elements the team writes
  for (n in c(0, 1, 65535, 65536, 65537, 200001)) for (t in c(1L, 3L, 8L)) {
    info <- sprintf("n = %d, threads = %d", n, t)
    expect_identical(.driver_fill(n, NA_integer_, t), rep(NA_integer_, n), info = info)
    expect_identical(.driver_fill(n, 0, t), numeric(n), info = info)
  }
})

test_that("threads must be a whole number from 1 to 1024", {
  x <- as.matrix(iris[1:4])
  for (bad in list(0, -1, 1.5, NA, NA_integer_, "2", c(1, 2), 1025, TRUE,
                   Inf, integer(0))) {
    expect_error(blockmeans(x, 3, threads = bad), "'threads' must be",
                 info = deparse(bad))
  }
  fit <- blockmeans(x, x[c(1, 51, 101), ])
  expect_error(predict(fit, x, threads = 0), "'threads' must be")
  expect_error(elbow(x, 1:2, threads = 2.5), "'threads' must be")
  expect_error(blockmeans_threads(0), "'threads' must be")
})

test_that("the default thread count follows the option and the limits", {
  old_opt <- options(blockmeans.threads = NULL)
  vars <- c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS", "_R_CHECK_LIMIT_CORES_")
  old_env <- Sys.getenv(vars, unset = NA)
  on.exit({
    options(old_opt)
    for (v in vars) {
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else
        do.call(Sys.setenv, as.list(old_env[v]))
    }
  })
  Sys.unsetenv(vars)
  cores <- blockmeans_threads()
  expect_true(cores >= 1L && cores <= max(1L, parallel::detectCores(), na.rm = TRUE))
  # the affinity mask bounds it: one processor given, one thread
  allowed <- if (file.exists("/proc/self/status")) {
    grep("^Cpus_allowed_list", readLines("/proc/self/status"), value = TRUE)
  }
  if (nzchar(Sys.which("taskset")) && length(allowed)) {
    first <- sub("[-,].*", "", sub("^[^:]*:[[:space:]]*", "", allowed))
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script), add = TRUE)
    writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
                 "cat(blockmeans::blockmeans_threads())"), script)
    one <- system2("taskset", c("-c", first, file.path(R.home("bin"), "Rscript"), script),
                   stdout = TRUE)
    expect_identical(one, "1")
  }
  expect_invisible(blockmeans_threads(6))
  expect_identical(blockmeans_threads(), 6L)
  Sys.setenv(OMP_NUM_THREADS = "4")
  expect_identical(blockmeans_threads(), 4L)
  Sys.setenv(OMP_THREAD_LIMIT = "3")
  expect_identical(blockmeans_threads(), 3L)
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(blockmeans_threads(), 2L)
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "false")
  expect_identical(blockmeans_threads(), 3L)
  expect_identical(blockmeans_threads(NULL), 3L)
  options(blockmeans.threads = "many")
  expect_error(blockmeans_threads(), "option 'blockmeans.threads' must be")
})

test_that("each worker runs its blocks on the threads asked for", {
  set.seed(2)
  x <- random_block(8000, 5, "mixture", k = 6)
  C0 <- x[sample.int(nrow(x), 6), ]
  here <- blockmeans(x, C0, iter.max = 50, block_rows = 3000, threads = 1)
  there <- blockmeans(x, C0, iter.max = 50, block_rows = 3000, workers = 2,
                      threads = 3)
  expect_identical(there, here)
})

test_that("an interrupt stops a threaded pass within a second", {
  skip_on_os("windows")
  dir <- tempfile("interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "fit.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(blockmeans)",
    "set.seed(1)",
    "x <- matrix(runif(1e6 * 16), ncol = 16)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", file.path(dir, "pid")),
    "r <- tryCatch(blockmeans(x, x[1:64, ], iter.max = 10000, threads = 3),",
    sprintf("  interrupt = function(e) writeLines(format(as.numeric(Sys.time()), digits = 15), '%s'))",
            file.path(dir, "caught"))
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
          stdout = file.path(dir, "out"), stderr = file.path(dir, "out"))
  pid_file <- file.path(dir, "pid")
  for (i in 1:300) if (!file.exists(pid_file)) Sys.sleep(0.1)
  if (!file.exists(pid_file)) {
    fail(paste(c("the fit did not start:", readLines(file.path(dir, "out"))),
               collapse = "\n"))
    return()
  }
  Sys.sleep(1) # well into the passes
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  caught <- file.path(dir, "caught")
  for (i in 1:100) if (!file.exists(caught)) Sys.sleep(0.05)
  expect_true(file.exists(caught))
  expect_lt(as.numeric(readLines(caught)) - sent, 1)
})

test_that("missing values are found from the row norms, overflowing rows are not missing", {
  x <- matrix(as.double(1:600), 200)
  na <- x; na[120, 2] <- NA
  inf <- x; inf[3, 3] <- -Inf
  big <- x; big[7, ] <- 1e200 # a norm that overflows, finite elements
  cases <- list(
    list(na, list(block_rows = 50), "'x' has missing or infinite values in column 2"),
    list(list(x, inf), list(), "'x\\[\\[2\\]\\]' has missing or infinite values in column 3"),
    list(big, list(threads = 3), "block 1: 1 rows have no center at a finite distance")
  )
  for (cs in cases) {
    expect_error(do.call(blockmeans, c(list(cs[[1]], x[1:3, ]), cs[[2]])), cs[[3]])
  }
})

test_that("the total SS taken beside the fit is stats' and the one-thread one", {
  # large offsets and spread: the sums' accumulator and order show
  # (six columns: four side by side in the column sums, two after)
  set.seed(12)
  x <- matrix(rnorm(30000 * 6, 1e8, c(1, 1e-3, 1e5, 10, 1e3, 1e-2)), ncol = 6,
              byrow = TRUE)
  expect_identical(.native_column_sums(x, mean = TRUE), colMeans(x))
  expect_identical(.native_column_sums(x[, 2:6]), colSums(x[, 2:6]))
  C0 <- x[1:4, ]
  ref <- kmeans(x, C0, iter.max = 50, algorithm = "Lloyd")$totss
  for (rows in list(NULL, 7001)) {
    tot <- vapply(c(1L, 2L, 8L), function(t) {
      blockmeans(x, C0, iter.max = 50, threads = t, block_rows = rows)$totss
    }, numeric(1))
    expect_identical(tot[-1], rep(tot[1], 2), info = paste(rows))
    if (is.null(rows)) expect_identical(tot[1], ref)
  }
  # a store keeps its total for its next fits, and forgets it with weights
  w <- rep(c(1, 3), length.out = nrow(x))
  for (t in c(1L, 2L)) {
    store <- local_store(list(x), t)
    expect_identical(store$totss_start()(), ref)
    expect_identical(store$totss_start()(), ref)
    store$set_weights(list(w))
    expect_identical(store$totss_start()(), block_totss_weighted(x, w))
    store$close()
  }
})

# The threads kept between calls belong to the process that started them:
# a child of fork() made while they are alive (the driver called outside a
# fit, which would have joined them) starts threads of its own, and neither
# hangs nor gives other bits.
test_that("a child of fork() does not use the parent's kept threads", {
  skip_on_os(c("windows", "solaris"))
  set.seed(13)
  x <- matrix(rnorm(20000 * 4), ncol = 4)
  on.exit(.driver_release())
  fit <- suppressWarnings(blockmeans(x, x[1:3, ], iter.max = 3, threads = 3L))
  norms <- .driver_norms(x, 3L) # kept alive again for the fork
  job <- parallel::mcparallel(list(.driver_norms(x, 3L),
                                   suppressWarnings(blockmeans(x, x[1:3, ], iter.max = 3,
                                                               threads = 3L))$centers))
  res <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(res)) tools::pskill(job$pid)
  expect_identical(res[[1]], list(norms, fit$centers))
})

# Data frames are copied into a double matrix on threads: the matrix
# as.matrix() and storage.mode "double" make, bit for bit, and the frame is
# left as it was (its compact and wrapped columns too).
test_that("data frames convert as as.matrix() does, on any threads", {
  by_r <- function(df) {
    m <- as.matrix(df)
    storage.mode(m) <- "double"
    m
  }
  bits <- function(m) writeBin(as.vector(m), raw())
  set.seed(14)
  n <- 2^18 + 5 # more than one piece per column
  long <- data.frame(d = c(rnorm(n - 5), NA, NaN, Inf, -0, 2^-1074),
                     i = c(NA, seq_len(n - 1)), l = rep(c(TRUE, NA, FALSE), length.out = n),
                     seq = seq_len(n), dseq = as.double(seq_len(n)), sorted = sort(runif(n)))
  # a column with names of its own
  named <- structure(list(a = c(x = 1, y = 2), b = 3:4), class = "data.frame",
                     row.names = c(NA, -2L))
  no_names <- structure(list(1:2, c(0.5, NA)), class = "data.frame", row.names = c(NA, -2L))
  # these take as.matrix(): a classed column, a matrix column, attributes
  classed <- data.frame(a = I(c(1.5, 2)), b = 1:2)
  wide <- data.frame(a = 1:2)
  wide$m <- matrix(c(1.25, 2, 3, 4), 2)
  levelled <- data.frame(a = 1:2, b = c(0.1, 1 / 3))
  attr(levelled$b, "levels") <- "z"
  cases <- list(long = long, ints = data.frame(a = c(1L, NA, -3L), b = 7:5),
                logicals = data.frame(a = c(TRUE, NA), b = c(FALSE, TRUE)),
                row_names = iris[c(5, 2, 9), 1:4], named_rows = mtcars[1:5, ],
                named = named, no_names = no_names, classed = classed,
                wide = wide, levelled = levelled)
  for (name in names(cases)) {
    df <- cases[[name]]
    kept <- unserialize(serialize(df, NULL))
    want <- by_r(df)
    for (t in c(1L, 3L, 15L)) {
      old <- options(blockmeans.threads = t)
      got <- as_block(df, allow_missing = TRUE)
      options(old)
      # (expect_true: a report of the differences of long data is slow)
      expect_true(identical(got, want), info = name)
      expect_true(identical(bits(got), bits(want)), info = name)
    }
    expect_true(identical(df, kept), info = name)
  }
  # the checks are as before the conversion
  expect_error(as_block(data.frame(a = 1:2, f = factor(c("u", "v")))),
               "'x' has non-numeric columns: f")
  expect_error(as_block(data.frame(a = c(1, NA))),
               "'x' has missing or infinite values in column a")
})
