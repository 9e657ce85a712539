# Stopping on a tolerance: the run stops after the first iteration whose
# total within-cluster SS fell by a share of at most tol; the fit is then
# the one of a run cut off at that iteration.
test_that("a tolerance stops at the first small relative decrease of the SS", {
  x <- as.matrix(quakes)
  C0 <- x[c(1, 50, 300, 700, 900), ]
  tol <- 2e-3
  fit <- blockmeans(x, C0, iter.max = 100, tol = tol)
  expect_identical(attr(fit, "stopped"), "tolerance")
  expect_null(fit$ifault)
  t <- fit$iter
  # the SS after each iteration, from runs cut off there
  ss <- vapply(seq_len(t), function(i) {
    suppressWarnings(blockmeans(x, C0, iter.max = i))$tot.withinss
  }, numeric(1))
  drop <- -diff(ss) / ss[-t]
  expect_lte(drop[t - 1L], tol)
  expect_true(all(drop[-(t - 1L)] > tol))
  cut <- suppressWarnings(blockmeans(x, C0, iter.max = t))
  for (part in c("cluster", "centers", "withinss", "size", "totss")) {
    expect_identical(fit[[part]], cut[[part]], info = part)
  }
  expect_match(capture.output(print(fit)), "^Stopped at the tolerance after", all = FALSE)
  expect_identical(summary(fit)$stopped, "tolerance")
  # tol = 0 is the default: only unchanged labels stop the run
  full <- blockmeans(x, C0, iter.max = 100)
  expect_identical(blockmeans(x, C0, iter.max = 100, tol = 0), full)
  # a run that stops as stats' runs stop has no attribute stats lacks
  expect_null(attr(full, "stopped"))
  expect_identical(summary(full)$stopped, "converged")
  expect_gt(full$iter, t)
})

test_that("reports say how each start stopped and how the SS changed", {
  x <- as.matrix(quakes)
  set.seed(1)
  msgs <- capture_messages(blockmeans(x, 4, iter.max = 50, tol = 1e-2, trace = 2))
  expect_match(msgs[1], "^choosing 4 initial centers \\(k-means\\+\\+\\)")
  expect_match(msgs, "^iteration 2: [0-9]+ labels changed, .* \\([-+][0-9.e-]+ relative\\)",
               all = FALSE)
  expect_match(msgs[length(msgs)], "^stopped at the tolerance in [0-9]+ iterations")
})

test_that("bad tolerances and k-means|| settings get errors naming them", {
  x <- as.matrix(iris[1:4])
  for (bad in list(-1, 1, NA, "a", c(0.1, 0.2))) {
    expect_error(blockmeans(x, 3, tol = bad), "'tol' must be a number", info = format(bad))
  }
  expect_error(blockmeans(x, 3, init_rounds = 0), "'init_rounds' must be a whole number")
  expect_error(blockmeans(x, 3, init_oversample = 0), "'init_oversample' must be a positive number")
  set.seed(5)
  a <- blockmeans(x, 3, init = "k-means||", init_rounds = 1, init_oversample = 0.5)
  set.seed(5)
  expect_identical(blockmeans(x, 3, init = "k-means||", init_rounds = 1, init_oversample = 0.5), a)
})
