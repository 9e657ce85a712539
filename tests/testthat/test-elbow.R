# elbow(): one store, one fit per k; and the progress reports of trace = TRUE.

test_that("elbow gives blockmeans' sums for the same seed, k = 1 included", {
  x <- as.matrix(faithful)
  set.seed(7)
  e <- elbow(x, k = c(1, 4, 2), nstart = 2, iter.max = 50)
  expect_s3_class(e, c("blockmeans_elbow", "data.frame"), exact = TRUE)
  expect_identical(names(e), c("k", "tot.withinss", "iter", "converged"))
  expect_identical(e$k, c(1L, 4L, 2L))
  set.seed(7)
  one_by_one <- vapply(c(1, 4, 2), function(k) {
    blockmeans(x, k, nstart = 2, iter.max = 50)$tot.withinss
  }, numeric(1))
  expect_identical(e$tot.withinss, one_by_one)
  expect_identical(e$converged, rep(TRUE, 3))
  expect_equal(e$tot.withinss[1], sum(scale(x, scale = FALSE)^2))

  # blocks, and the store arguments through `...`
  blocks <- list(x[1:136, ], x[137:272, ])
  set.seed(8)
  eb <- elbow(blocks, k = 2:3, init = "random", nstart = 1)
  set.seed(8)
  es <- elbow(x, k = 2:3, init = "random", nstart = 1, block_rows = 136)
  set.seed(8)
  ref <- vapply(2:3, function(k) {
    blockmeans(blocks, k, init = "random")$tot.withinss
  }, numeric(1))
  expect_identical(eb$tot.withinss, ref)
  expect_identical(es$tot.withinss, ref)
})

test_that("elbow on workers gives the in-process sums", {
  x <- as.matrix(quakes)
  set.seed(9)
  local <- elbow(x, k = 1:3, block_rows = 300, iter.max = 50)
  set.seed(9)
  remote <- elbow(x, k = 1:3, block_rows = 300, iter.max = 50, workers = 2)
  expect_identical(remote, local)
})

test_that("elbow names the k in its errors and warnings", {
  x <- as.matrix(faithful)
  for (bad in list(0, 1.5, NA, character(0), "3")) {
    expect_error(elbow(x, k = bad), "'k' must be whole numbers of at least 1")
  }
  for (bad in list(1e10, c(2, Inf))) {
    expect_error(elbow(x, k = bad), "'k' must be whole numbers of at most")
  }
  expect_error(elbow(x, k = 2, nosuch = 1), "unused argument")
  expect_error(elbow(x, k = 2, init = "best"), "'init' must be one of")
  expect_error(elbow(x, k = 2, trace = "yes"), "'trace' must be")
  # errors that do not depend on k stop the whole curve
  expect_error(elbow(list(x, x[, 1, drop = FALSE]), k = 1:2), "block 2 of 'x' has 1 columns")
})

test_that("a k that cannot be fitted is NA with a warning, a slow one is marked", {
  x <- as.matrix(quakes)[1:40, ]
  x <- rbind(x[1:4, ], x[1:4, ], x[1:4, ])  # four distinct rows
  set.seed(1)
  warns <- character(0)
  e <- withCallingHandlers(elbow(x, k = c(2, 6, 3, 13, 4)),
                           warning = function(w) {
                             warns <<- c(warns, conditionMessage(w))
                             invokeRestart("muffleWarning")
                           })
  expect_identical(warns, c(
    "k = 6: more cluster centers than distinct data points; its sum is NA",
    "k = 13: more cluster centers than data points; its sum is NA"))
  expect_identical(is.na(e$tot.withinss), c(FALSE, TRUE, FALSE, TRUE, FALSE))
  expect_identical(e$converged, c(TRUE, NA, TRUE, NA, TRUE))
  expect_lt(e$tot.withinss[5], 1e-20)
  expect_true(all(e$tot.withinss[c(1, 3)] > 0))
  q <- as.matrix(quakes)
  expect_warning(s <- elbow(q, k = c(1, 4), iter.max = 1),
                 "^k = 4: did not converge in 1 iteration \\(10 of 10 starts, the kept one too\\)$")
  expect_identical(s$converged, c(TRUE, FALSE))
  expect_identical(s$iter, c(1L, 1L))
  out <- capture.output(print(s))
  expect_match(out[1], "k +tot.withinss +iter +converged")
  expect_match(out[length(out)], "^k = 4: did not converge in 1 iteration \\(raise")
  expect_match(capture.output(print(e))[7], "^k = 6, 13: not fitted")
})

test_that("the elbow curve plots", {
  skip_if_not(capabilities("png"), "no png() device")
  set.seed(1)
  e <- suppressWarnings(elbow(faithful, k = 1:5))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_identical(plot(e), e)
  # k that did not converge or were not fitted are marked, not dropped
  marked <- e
  marked$converged[2] <- FALSE
  marked$tot.withinss[4] <- NA
  expect_identical(plot(marked), marked)
  none <- e
  none$tot.withinss <- NA_real_
  expect_error(plot(none), "no value of k was fitted")
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})

test_that("trace reports per iteration as messages, or on a cli bar", {
  x <- as.matrix(faithful)
  old <- options(blockmeans.progress_bar = FALSE)
  on.exit(options(old))
  expect_silent(elbow(x, k = 1:2))
  set.seed(2)
  msgs <- capture_messages(elbow(x, k = 1:2, nstart = 1, trace = TRUE))
  expect_identical(msgs[c(1, 3)], c("k = 1\n", "k = 2\n"))
  expect_match(msgs[c(2, 4)], "^converged in [0-9]+ iterations?, total within-cluster SS")
  expect_length(msgs, 4)
  msgs <- capture_messages(elbow(x, k = 1:2, nstart = 1, trace = 2))
  expect_true(any(grepl("^iteration 1: 272 labels changed", msgs)))
  expect_gt(length(msgs), 6)

  skip_if_not_installed("cli")
  options(blockmeans.progress_bar = TRUE)
  set.seed(3)
  quiet <- blockmeans(x, 3, nstart = 2)
  set.seed(3)
  msgs <- capture_messages(barred <- blockmeans(x, 3, nstart = 2, trace = TRUE))
  expect_identical(barred, quiet)
  expect_false(any(grepl("total within-cluster SS", msgs)))
  msgs <- capture_messages(elbow(x, k = 1:3, trace = TRUE))
  expect_false(any(grepl("^k = |^iteration", msgs)))
})

test_that("elbow() takes blockmeans()' fitting arguments for every k", {
  x <- as.matrix(quakes)
  args <- list(
    list(tol = 0.01, iter.max = 50),
    list(init = "k-means||", init_rounds = 3, init_oversample = 1.5),
    list(algorithm = "Forgy", threads = 2),
    list(block_rows = 300, nstart = 2))
  for (a in args) {
    set.seed(9)
    e <- suppressWarnings(do.call(elbow, c(list(x, k = 2:3), a)))
    set.seed(9)
    fits <- lapply(2:3, function(k) {
      suppressWarnings(do.call(blockmeans, c(list(x, k), modifyList(list(nstart = 10), a))))
    })
    expect_identical(e$tot.withinss, vapply(fits, `[[`, 1, "tot.withinss"),
                     info = paste(names(a), collapse = ", "))
  }
  expect_error(elbow(iris, 2, columns = "Species"), "non-numeric")
  expect_identical(suppressWarnings(elbow(iris, 2:3, columns = names(iris)[1:4]))$k, 2:3)
  expect_error(elbow(x, 2, algorithm = "MacQueen"), "use stats::kmeans")
  expect_error(elbow(x, 2, tol = 2), "'tol' must be")
  expect_error(elbow(x, 2, labels_to = TRUE), "unused argument")
})
