# R's own data sets, as double matrices.
anchor_sets <- list(
  iris = as.matrix(iris[1:4]), faithful = as.matrix(faithful),
  USArrests = as.matrix(USArrests), quakes = as.matrix(quakes),
  mtcars = as.matrix(mtcars), trees = as.matrix(trees)
)

# R's data sets as stats::kmeans() takes them: data frames, matrices and
# plain vectors (one column; a named one names the rows).
stats_sets <- list(
  iris = iris[1:4], faithful = faithful, USArrests = USArrests,
  quakes = quakes, mtcars = mtcars, trees = trees, swiss = swiss,
  attitude = attitude, women = women, airquality = na.omit(airquality),
  rock = rock, stackloss = stackloss,
  LifeCycleSavings = as.matrix(LifeCycleSavings),
  precip = precip, eruptions = faithful$eruptions
)

# The same seed and init = "random" give stats' start; the default
# iter.max leaves some runs unconverged (ifault 2). Left out, as documented:
# starts from which stats empties a cluster (it gives NaN centers, blockmeans
# keeps the previous one) and first draws that repeat a row (stats then draws
# again from the distinct rows).
test_that("one block gives every component of stats::kmeans' Lloyd fit, bit for bit", {
  compared <- 0L
  differ <- character(0)
  for (nm in names(stats_sets)) for (k in 1:6) for (s in 1:3) {
    x <- stats_sets[[nm]]
    m <- as.matrix(x)
    set.seed(s)
    if (anyDuplicated(m[sample.int(nrow(m), k), , drop = FALSE])) next
    set.seed(s)
    ref <- suppressWarnings(stats::kmeans(x, k, algorithm = "Lloyd"))
    if (any(ref$size == 0L)) next
    set.seed(s)
    fit <- suppressWarnings(blockmeans(x, k, init = "random",
                                       algorithm = c("Lloyd", "Forgy")[s %% 2 + 1]))
    # the whole object too, attributes and all (the claim the vignette shows)
    same <- c(names = identical(names(fit), names(ref)),
              object = identical(unclass(fit), unclass(ref)),
              vapply(names(ref), function(part) identical(fit[[part]], ref[[part]]), NA))
    if (!all(same)) {
      differ <- c(differ, sprintf("%s, k = %d, seed %d: %s", nm, k, s,
                                  paste(names(same)[!same], collapse = ", ")))
    }
    compared <- compared + 1L
  }
  expect_identical(differ, character(0))
  expect_gt(compared, 200L)
})

test_that("one warning per fit counts the starts that did not converge", {
  x <- anchor_sets$quakes
  warns <- function(...) {
    w <- character(0)
    withCallingHandlers(blockmeans(x, 4, ...), warning = function(e) {
      w <<- c(w, conditionMessage(e))
      invokeRestart("muffleWarning")
    })
    w
  }
  set.seed(3)
  expect_identical(warns(nstart = 5, iter.max = 1),
                   "did not converge in 1 iteration (5 of 5 starts, the kept one too)")
  # the starts one at a time tell which stop at iter.max and which is kept
  set.seed(3)
  one <- lapply(1:6, function(s) suppressWarnings(blockmeans(x, 4, iter.max = 8)))
  stuck <- vapply(one, function(f) identical(f$ifault, 2L), NA)
  kept <- which.min(vapply(one, `[[`, 1, "tot.withinss"))
  expect_identical(sum(stuck), 4L)
  set.seed(3)
  expect_identical(warns(nstart = 6, iter.max = 8), sprintf(
    "did not converge in 8 iterations (4 of 6 starts, %s)",
    if (stuck[kept]) "the kept one too" else "not the kept one"))
  expect_length(warns(nstart = 1, iter.max = 50), 0L)
})

test_that("not converging is reported as stats::kmeans reports it", {
  x <- anchor_sets$quakes
  C0 <- x[c(1, 2, 3, 4), ]
  ref <- suppressWarnings(kmeans(x, C0, iter.max = 2, algorithm = "Lloyd"))
  expect_warning(fit <- blockmeans(x, C0, iter.max = 2),
                 "^did not converge in 2 iterations$")
  expect_identical(fit$iter, 3L)
  expect_identical(fit$ifault, 2L)
  expect_identical(fit$cluster, ref$cluster)
  expect_identical(fit$centers, ref$centers)
})

test_that("near ties at large norms get stats::kmeans' labels", {
  # the reported row among four others, then generated near ties at norms
  # of 1e6 .. 1e12
  x <- rbind(c(100000001.27814656, 100000001.27814656),
             c(100000002.1, 100000002.1), c(100000002.2, 100000002.1),
             c(100000002.46474321, 100000001.3), c(100000002.2, 100000002.2))
  centers <- rbind(c(100000002.46474321, 100000001.27814656),
                   c(100000002.1171971, 100000002.1171971))
  cases <- list(list(x = x, centers = centers))
  set.seed(31)
  for (p in c(1, 2, 4, 16, 64)) for (r in 1:3) {
    cases[[length(cases) + 1L]] <- near_tie_data(p, groups = 6L, rows = 5L)
  }
  for (i in seq_along(cases)) {
    d <- cases[[i]]
    ref <- suppressWarnings(kmeans(d$x, d$centers, iter.max = 1,
                                   algorithm = "Lloyd"))
    fit <- suppressWarnings(blockmeans(d$x, d$centers, iter.max = 1))
    expect_identical(fit$cluster, ref$cluster, info = paste("case", i))
  }
})

test_that("blocks give the one-block result to rounding", {
  x <- anchor_sets$quakes
  C0 <- x[c(5, 50, 500), ]
  whole <- blockmeans(x, C0, iter.max = 30)
  splits <- list(
    halves = list(x[1:500, ], x[501:1000, ]),
    uneven = list(x[1:1, , drop = FALSE], x[2:333, ], x[334:1000, ]),
    frames = list(as.data.frame(x[1:700, ]), as.data.frame(x[701:1000, ]))
  )
  for (nm in names(splits)) {
    fit <- blockmeans(splits[[nm]], C0, iter.max = 30)
    expect_identical(unname(fit$cluster), unname(whole$cluster), info = nm)
    expect_equal(fit$centers, whole$centers, tolerance = 1e-12, info = nm)
    expect_identical(fit$size, whole$size, info = nm)
    expect_equal(fit$tot.withinss, whole$tot.withinss, tolerance = 1e-12)
  }
})

test_that("a cluster held by one block keeps that block's mean exactly", {
  a <- cbind(c(0.1, 0.2, 0.7), c(1, 1.3, 1.1))
  b <- cbind(c(10.1, 10.3, 9.9), c(5.2, 5.1, 5.6))
  fit <- blockmeans(list(a, b), rbind(a[1, ], b[1, ]))
  expect_identical(unname(fit$centers[1, ]), unname(lloyd_pass(a, a[1, , drop = FALSE])$centers[1, ]))
  expect_identical(unname(fit$centers[2, ]), unname(lloyd_pass(b, b[1, , drop = FALSE])$centers[1, ]))
})

test_that("the caller's data and centers are never changed or copied", {
  x <- anchor_sets$iris + 0
  C0 <- x[c(1, 51, 101), ]
  keep <- list(x + 0, C0 + 0)
  if (capabilities("profmem")) {
    tracemem(x)
    copies <- capture.output(fit <- blockmeans(x, C0))
    untracemem(x)
    expect_false(any(grepl("tracemem", copies)))
  } else {
    fit <- blockmeans(x, C0)
  }
  expect_identical(list(x, C0), keep)
  ints <- matrix(as.integer(round(x * 10)), nrow(x))
  before <- ints
  fit_int <- blockmeans(ints, ints[c(1, 51, 101), ])
  expect_identical(ints, before)
  expect_identical(fit_int$cluster,
                   blockmeans(ints + 0, ints[c(1, 51, 101), ] + 0)$cluster)
})

test_that("an emptied cluster keeps its previous center, with a warning", {
  x <- cbind(c(0, 0.1, 0.2, 10, 10.1))
  C0 <- cbind(c(0, 10, 100))
  expect_warning(fit <- blockmeans(x, C0), "empty cluster: 3 received no rows")
  expect_identical(fit$size, c(3L, 2L, 0L))
  expect_identical(unname(fit$centers[3, ]), 100)
  expect_false(anyNA(fit$centers))
})

test_that("rows whose squared distances overflow stop the run naming the block", {
  x <- list(matrix(c(1, 2, 3), 3), matrix(c(1e200, -1e200, 1), 3))
  expect_error(blockmeans(x, matrix(c(1, 2), 2)),
               "block 2: 2 rows have no center at a finite distance")
})

test_that("seeding is reproducible and keeps the best of several starts", {
  x <- anchor_sets$quakes
  for (init in c("k-means++", "random")) {
    set.seed(7); a <- blockmeans(x, 4, init = init, iter.max = 50)
    set.seed(7); b <- blockmeans(x, 4, init = init, iter.max = 50)
    expect_identical(a, b)
    # blocks of the same rows draw the same starts
    set.seed(7); c <- blockmeans(list(x[1:10, ], x[11:1000, ]), 4, init = init, iter.max = 50)
    expect_identical(unname(c$cluster), unname(a$cluster))
  }
  set.seed(3)
  singles <- vapply(1:5, function(i) blockmeans(x, 6, iter.max = 50)$tot.withinss, numeric(1))
  set.seed(3)
  expect_identical(blockmeans(x, 6, nstart = 5, iter.max = 50)$tot.withinss, min(singles))
})

test_that("starts are distinct rows even when most rows repeat", {
  x <- rbind(matrix(1, 200, 2), matrix(2, 200, 2), c(3, 3))
  for (init in c("k-means++", "random")) {
    set.seed(1)
    fit <- blockmeans(x, 3, init = init)
    expect_identical(sort(fit$size), c(1L, 200L, 200L))
    expect_error(blockmeans(x, 4, init = init), "more cluster centers than distinct data points")
  }
})

test_that("distinct rows whose squared distances underflow get their own error", {
  set.seed(5)
  tiny <- matrix(runif(200), 100) * 1e-300
  for (init in c("k-means++", "k-means||")) {
    expect_error(blockmeans(tiny, 3, init = init),
                 "squared distances between distinct rows of 'x' underflow to 0",
                 info = init)
  }
  # one row repeated is too few distinct rows, at any scale
  expect_error(blockmeans(tiny[rep(1, 50), ], 2),
               "more cluster centers than distinct data points")
  expect_error(blockmeans(matrix(0, 10, 2), 2),
               "more cluster centers than distinct data points")
})

test_that("k = 1 puts every row in one cluster", {
  fit <- blockmeans(anchor_sets$trees, 1)
  expect_identical(fit$size, nrow(anchor_sets$trees))
  expect_equal(fit$tot.withinss, fit$totss)
})

test_that("bad input gets a clear error naming the argument", {
  x <- anchor_sets$iris
  bad_na <- x; bad_na[7, 2] <- NA
  bad_inf <- x; bad_inf[3, 4] <- Inf
  cases <- list(
    list(quote(blockmeans(iris, 3)), "non-numeric columns: Species; choose the numeric ones with columns =, e.g. columns = c\\(\"Sepal.Length\", \"Sepal.Width\""),
    list(quote(blockmeans(data.frame(a = "z"), 1)), "non-numeric columns: a; choose numeric ones with columns =$"),
    list(quote(blockmeans(bad_na, 3)), "'x' has missing or infinite values in column Sepal.Width"),
    list(quote(blockmeans(list(x, bad_inf), 3)), "'x\\[\\[2\\]\\]' has missing or infinite values in column Petal.Width"),
    list(quote(blockmeans(list(x, x[, 1:3]), 3)), "block 2 of 'x' has 3 columns"),
    list(quote(blockmeans(list(x, `colnames<-`(x, letters[1:4])), 3)), "other column names"),
    list(quote(blockmeans(list(), 3)), "empty list"),
    list(quote(blockmeans(letters, 3)), "'x' must be"),
    list(quote(blockmeans(x, 0)), "'centers' must be a whole number"),
    list(quote(blockmeans(x, 151)), "more cluster centers than data points"),
    list(quote(blockmeans(x[c(1, 1, 2), ], 3)), "more cluster centers than distinct data points"),
    list(quote(blockmeans(x, x[1:2, 1:3])), "'centers' must have 4 columns"),
    list(quote(blockmeans(x, rbind(x[1, ], NA))), "'centers' has missing values"),
    list(quote(blockmeans(x, x[c(1, 1), ])), "initial centers are not distinct"),
    list(quote(blockmeans(x, 3, iter.max = 0)), "'iter.max' must be"),
    list(quote(blockmeans(x, 3, nstart = 1.5)), "'nstart' must be"),
    # beyond R's integers
    list(quote(blockmeans(x, 3, iter.max = Inf)), "'iter.max' must be a whole number of at most 2147483647, not Inf"),
    list(quote(blockmeans(x, 3, iter.max = 2^31)), "'iter.max' must be a whole number of at most"),
    list(quote(blockmeans(x, 3, nstart = 2^31)), "'nstart' must be a whole number of at most"),
    list(quote(blockmeans(x, 1e10)), "'centers' must be a whole number of at most"),
    list(quote(blockmeans(x)), "'centers' must be given"),
    list(quote(blockmeans(x, 3, algorithm = "Hartigan-Wong")),
         "'algorithm = \"Hartigan-Wong\"' is not available: blockmeans runs Lloyd's algorithm only"),
    list(quote(blockmeans(x, 3, algorithm = "Mac")), "use stats::kmeans\\(\\) for \"MacQueen\""),
    list(quote(blockmeans(x, 3, algorithm = "lloyd")), "'algorithm' must be one of \"Lloyd\", \"Forgy\""),
    list(quote(blockmeans(x, 3, algorithm = c("Lloyd", "Forgy"))), "'algorithm' must be one of"),
    list(quote(blockmeans(x, 3, init = "kmeans++")), "'init' must be one of \"k-means\\+\\+\""),
    list(quote(blockmeans(iris[0], 3)), "'x' has no columns"),
    list(quote(blockmeans(list(x[, 0], x[, 0]), 3)), "'x' has no columns"),
    list(quote(blockmeans(x[0, ], 3)), "'x' has no rows"),
    list(quote(blockmeans(numeric(0), 1)), "'x' has no rows")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("every count takes whole numbers by one rule", {
  x <- anchor_sets$iris
  fit <- blockmeans(x, x[c(1, 51, 101), ])
  # each call with `v` for one argument; `several` takes a vector
  sites <- list(
    list("iter.max", function(v) blockmeans(x, 3, iter.max = v)),
    list("nstart", function(v) blockmeans(x, 3, nstart = v)),
    list("init_rounds", function(v) blockmeans(x, 3, init = "k-means||", init_rounds = v)),
    list("centers", function(v) blockmeans(x, v)),
    list("threads", function(v) blockmeans(x, 3, threads = v)),
    list("block_rows", function(v) blockmeans(x, 3, block_rows = v)),
    list("workers", function(v) blockmeans(x, 3, workers = v)),
    list("k", function(v) elbow(x, k = v, nstart = 1), several = TRUE),
    list("cluster", function(v) within_ss(x[seq_along(v), , drop = FALSE], fit$centers, v),
         several = TRUE))
  bad <- list(0, -2, 1.5, NA, NaN, Inf, -Inf, 2^31, "2", TRUE, numeric(0),
              c(2, 2.5), c(2, NA))
  for (site in sites) {
    for (v in bad) {
      # labels may be missing; no labels for no rows are right
      if (site[[1]] == "cluster" && (anyNA(v) || !length(v))) next
      expect_error(site[[2]](v), sprintf("'%s'.* must be", site[[1]]),
                   info = paste(site[[1]], deparse(v)))
    }
    if (!isTRUE(site$several)) {
      expect_error(site[[2]](c(2, 3)), sprintf("'%s' must be", site[[1]]),
                   info = paste(site[[1]], "c(2, 3)"))
    }
  }
  expect_error(within_ss(x[1:2, ], fit$centers, c(1, 4)),
               "'cluster' labels must be whole numbers from 1 to 3")
  # a whole number of type double is as good as an integer
  expect_identical(blockmeans(x, fit$centers, iter.max = 2, block_rows = 50),
                   blockmeans(x, fit$centers, iter.max = 2L, block_rows = 50L))
  expect_identical(within_ss(x[1:3, ], fit$centers, c(3, NA, 1)),
                   within_ss(x[1:3, ], fit$centers, c(3L, NA, 1L)))
})

test_that("a vector is one column; its names name the rows", {
  v <- c(a = 1, b = 1.5, c = 9, d = 10, e = 10.5)
  fit <- blockmeans(v, cbind(c(1, 9)))
  expect_identical(fit$cluster, c(a = 1L, b = 1L, c = 2L, d = 2L, e = 2L))
  expect_identical(fit$centers, matrix(c(1.25, 9.833333333333333925), 2,
                                       dimnames = list(1:2, NULL)))
  expect_identical(blockmeans(unname(v), cbind(c(1, 9)), workers = 1)$centers,
                   fit$centers)
  expect_identical(predict(fit, c(0, 20)), c(1L, 2L))
})

test_that("one block on a worker reports stats' sums too", {
  x <- as.matrix(quakes)
  C0 <- x[c(2, 20, 200), ]
  ref <- kmeans(x, C0, iter.max = 50, algorithm = "Lloyd")
  fit <- blockmeans(x, C0, iter.max = 50, workers = 1, block_rows = nrow(x))
  for (part in names(ref)) expect_identical(fit[[part]], ref[[part]], info = part)
})

test_that("the result works where a kmeans result does", {
  set.seed(2)
  fit <- blockmeans(iris[1:4], 3)
  expect_s3_class(fit, c("blockmeans", "kmeans"), exact = TRUE)
  expect_named(fit, names(kmeans(iris[1:4], 3)))
  expect_identical(unname(fitted(fit)), unname(fit$centers[fit$cluster, ]))
  out <- capture.output(print(fit))
  expect_match(out[1], "3 clusters of sizes")
  expect_true(any(grepl("between_SS / total_SS", out)))
  expect_identical(predict(fit, iris[1:4]), unname(fit$cluster))
  expect_identical(predict(fit, split(iris[1:4], rep(1:2, 75))),
                   unname(c(fit$cluster[c(TRUE, FALSE)], fit$cluster[c(FALSE, TRUE)])))
  expect_error(predict(fit, iris[1:3]), "'newdata' has 3 columns")
})

test_that("trace takes stats' levels: none, progress, every iteration", {
  x <- anchor_sets$faithful
  C0 <- x[c(1, 2), ]
  old <- options(blockmeans.progress_bar = FALSE)
  on.exit(options(old))
  for (none in list(FALSE, 0, 0L)) expect_silent(blockmeans(x, C0, trace = none))
  iter <- blockmeans(x, C0)$iter
  for (one in list(TRUE, 1, 1.5)) {
    expect_identical(capture_messages(blockmeans(x, C0, trace = one)), sprintf(
      "converged in %d iterations, total within-cluster SS 8901.7687\n", iter))
  }
  msgs <- capture_messages(blockmeans(x, C0, trace = 2))
  expect_length(msgs, iter + 1L)
  expect_match(msgs[1], "^iteration 1: 272 labels changed, total within-cluster SS")
  expect_match(msgs[iter], sprintf("^iteration %d: 0 labels changed", iter))
  set.seed(1)
  msgs <- capture_messages(suppressWarnings(
    blockmeans(x, 2, nstart = 2, iter.max = 1, trace = 1)))
  expect_match(msgs, "^start [12]: did not converge in 1 iteration,")
  for (bad in list(-1, NA, "yes", c(TRUE, TRUE))) {
    expect_error(blockmeans(x, 2, trace = bad), "'trace' must be TRUE, FALSE or a level")
  }
})

test_that("the bar's status is cut to the console's width", {
  statuses <- c("start 2/3, iteration 5, 120 changed", "start 2/3, iteration 5", "2/3, 5")
  fixed <- nchar("k-means") + 1L + 31L + nchar(" 100% | ")
  for (width in c(200, fixed + 36, fixed + 35, fixed + 22, fixed + 6, fixed + 5, 10)) {
    got <- fit_status("k-means", statuses, width = width)
    expect_lte(fixed + nchar(got), max(width, fixed))
    expect_identical(got, c(statuses[nchar(statuses) <= width - fixed], "")[1L])
  }
})
