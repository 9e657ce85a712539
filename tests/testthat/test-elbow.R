# elbow(): one store, one fit per k; and the progress reports of trace = TRUE.

test_that("elbow gives blockmeans' sums for the same seed, k = 1 included", {
  x <- as.matrix(faithful)
  set.seed(7)
  e <- elbow(x, k = c(1, 4, 2), nstart = 2, iter.max = 50)
  expect_s3_class(e, c("blockmeans_elbow", "data.frame"), exact = TRUE)
  expect_identical(names(e), c("k", "tot.withinss"))
  expect_identical(e$k, c(1L, 4L, 2L))
  set.seed(7)
  one_by_one <- vapply(c(1, 4, 2), function(k) {
    blockmeans(x, k, nstart = 2, iter.max = 50)$tot.withinss
  }, numeric(1))
  expect_identical(e$tot.withinss, one_by_one)
  expect_equal(e$tot.withinss[1], sum(scale(x, scale = FALSE)^2))

  # blocks, and the store arguments through `...`
  blocks <- list(x[1:136, ], x[137:272, ])
  set.seed(8)
  eb <- elbow(blocks, k = 2:3, init = "random")
  set.seed(8)
  es <- elbow(x, k = 2:3, init = "random", block_rows = 136)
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
  expect_error(elbow(x[1:5, ], k = c(2, 6)), "^k = 6: more cluster centers than data points")
  expect_warning(elbow(as.matrix(quakes), k = 4, iter.max = 1),
                 "^k = 4: did not converge in 1 iterations$")
  expect_error(elbow(x, k = 2, nosuch = 1), "unused argument")
})

test_that("the elbow curve plots", {
  skip_if_not(capabilities("png"), "no png() device")
  set.seed(1)
  e <- elbow(faithful, k = 1:5)
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_identical(plot(e), e)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})

test_that("trace reports per iteration as messages, or on a cli bar", {
  x <- as.matrix(faithful)
  old <- options(blockmeans.progress_bar = FALSE)
  on.exit(options(old))
  expect_silent(elbow(x, k = 1:2))
  set.seed(2)
  msgs <- capture_messages(elbow(x, k = 1:2, trace = TRUE))
  expect_identical(grep("^k = ", msgs, value = TRUE), c("k = 1\n", "k = 2\n"))
  expect_match(msgs[2], "^iteration 1: 272 labels changed")
  expect_gt(length(msgs), 4)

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
