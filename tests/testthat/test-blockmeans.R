# R's own data sets, as double matrices.
anchor_sets <- list(
  iris = as.matrix(iris[1:4]), faithful = as.matrix(faithful),
  USArrests = as.matrix(USArrests), quakes = as.matrix(quakes),
  mtcars = as.matrix(mtcars), trees = as.matrix(trees)
)

# Starts drawn from the data's rows for which stats::kmeans empties no
# cluster (it gives NaN centers there, where blockmeans keeps the old one).
anchor_cases <- function(ks = 2:5, seeds = 1:3) {
  cases <- list()
  for (nm in names(anchor_sets)) for (k in ks) for (s in seeds) {
    x <- anchor_sets[[nm]]
    set.seed(s)
    C0 <- x[sample.int(nrow(x), k), , drop = FALSE]
    if (anyDuplicated(C0)) next
    ref <- suppressWarnings(kmeans(x, C0, iter.max = 15, algorithm = "Lloyd"))
    if (any(ref$size == 0)) next
    cases[[length(cases) + 1L]] <- list(name = paste(nm, k, s), x = x,
                                        C0 = C0, ref = ref)
  }
  cases
}

test_that("one block gives stats::kmeans' Lloyd result bit for bit", {
  for (cs in anchor_cases()) {
    fit <- suppressWarnings(blockmeans(cs$x, cs$C0, iter.max = 15))
    ref <- cs$ref
    expect_identical(fit$cluster, ref$cluster, info = cs$name)
    expect_identical(fit$centers, ref$centers, info = cs$name)
    expect_identical(fit$size, ref$size, info = cs$name)
    expect_identical(fit$iter, ref$iter, info = cs$name)
    expect_equal(fit$withinss, ref$withinss, tolerance = 1e-10, info = cs$name)
    expect_equal(fit$totss, ref$totss, tolerance = 1e-12, info = cs$name)
    expect_equal(fit$betweenss, ref$betweenss, tolerance = 1e-9, info = cs$name)
  }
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
    list(quote(blockmeans(iris, 3)), "non-numeric columns: Species"),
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
    list(quote(blockmeans(x)), "'centers' must be given")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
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

test_that("trace reports each iteration only when asked", {
  x <- anchor_sets$faithful
  expect_silent(blockmeans(x, x[c(1, 2), ]))
  msgs <- capture_messages(blockmeans(x, x[c(1, 2), ], trace = TRUE))
  expect_match(msgs[1], "iteration 1: 272 labels changed, total within-cluster SS")
  expect_match(msgs[length(msgs)], "0 labels changed")
})
