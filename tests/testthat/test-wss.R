test_that("calculate_wss follows the worked examples", {
  x <- rbind(c(0, 0), c(2, 0), c(10, 10))
  centers <- rbind(c(1, 0), c(10, 10))
  expect_identical(raw_wss(x, centers, c(1L, 1L, 2L)), c(2, 0))
  # double labels give the same as integer labels
  expect_identical(raw_wss(x, centers, c(1, 1, 2)), c(2, 0))
  # an empty cluster sums to 0
  expect_identical(raw_wss(x, rbind(centers, 0), c(1L, 1L, 2L)), c(2, 0, 0))
  expect_identical(raw_wss(matrix(0, 0, 2), centers, integer(0)), c(0, 0))
  expect_identical(raw_wss(matrix(0, 3, 0), matrix(0, 2, 0), c(1L, 2L, 1L)),
                   c(0, 0))
})

test_that("a NaN row spoils its own cluster only; NA labels are skipped", {
  x <- rbind(c(0, 0), c(NaN, 0), c(10, 10))
  centers <- rbind(c(1, 0), c(10, 10))
  out <- raw_wss(x, centers, c(1L, 1L, 2L))
  expect_true(is.na(out[1]))
  expect_identical(out[2], 0)
  expect_identical(raw_wss(x, centers, c(1L, NA, 2L)), c(1, 0))
})

test_that("calculate_wss checks run in order with their messages", {
  x <- matrix(1, 3, 2)
  centers <- matrix(1, 2, 2)
  cases <- list(
    list(list(x, matrix(1, 2, 3), 1:2), "^Wrong dimention of matrices$"),
    list(list(x, centers, 1:2), "^wrong dimention of cluster labels$"),
    list(list(x, centers, c(1L, 3L, 1L)), "^cluster labels must lie between 1 and k$"),
    list(list(x, centers, c(1L, 0L, 1L)), "^cluster labels must lie between 1 and k$"),
    list(list(x, matrix(1, 0, 2), c(NA, 1L, NA)), "^cluster labels must lie between 1 and k$"),
    list(list(1:3, centers, 1:3), "^x must be a matrix$"),
    list(list(x, 1:2, 1:3), "^centers must be a matrix$")
  )
  for (cs in cases) expect_error(do.call(raw_wss, cs[[1]]), cs[[2]])
  # labels that are all NA need no center
  expect_identical(raw_wss(x, matrix(1, 0, 2), rep(NA_integer_, 3)), numeric(0))
})

test_that("calculate_wss matches the plain R loops bit for bit", {
  for (i in seq_len(nrow(block_cases))) {
    cs <- block_cases[i, ]
    set.seed(cs$seed)
    x <- random_block(cs$n, cs$p, cs$kind)
    centers <- matrix(rnorm(cs$k * cs$p), cs$k, cs$p)
    cl <- sample.int(cs$k, cs$n, replace = TRUE)
    expect_identical(raw_wss(x, centers, cl), oracle_wss(x, centers, cl),
                     info = paste("case", i))
  }
})

test_that("within_ss checks its labels and returns a new vector", {
  x <- rbind(c(0, 0), c(2, 0), c(10, 10))
  centers <- rbind(c(1, 0), c(10, 10))
  expect_identical(within_ss(x, centers, c(1, 1, 2)), c(2, 0))
  expect_identical(within_ss(x, centers, c(1L, NA, 2L)), c(1, 0))
  expect_error(within_ss(x, centers, c(1, 1.5, 2)), "whole numbers from 1 to 2")
  expect_error(within_ss(x, centers, c(1, 2)), "one label per row")
})
