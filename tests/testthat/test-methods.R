# summary() and plot() of a fit.

# Draws `expr` on a temporary PNG file; returns its value.
render_png <- function(expr) {
  skip_if_not(capabilities("png"), "no png() device")
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 480, height = 480)
  on.exit(unlink(file))
  value <- tryCatch(expr, finally = grDevices::dev.off())
  expect_gt(file.size(file), 1000)
  value
}

test_that("summary holds the fit's numbers and prints them", {
  x <- as.matrix(iris[1:4])
  fit <- blockmeans(x, x[c(1, 51, 101), ])
  s <- summary(fit)
  expect_s3_class(s, "summary.blockmeans")
  expect_identical(s$clusters$size, fit$size)
  expect_identical(s$clusters$withinss, fit$withinss)
  expect_equal(sum(s$clusters$share), 1)
  expect_identical(c(s$n, s$p, s$k), c(150L, 4L, 3L))
  expect_identical(s$explained, fit$betweenss / fit$totss)
  expect_identical(s$iter, fit$iter)
  expect_true(s$converged)
  out <- capture.output(print(s))
  expect_match(out[1], "150 rows, 4 columns, 3 clusters")
  expect_true(any(grepl(sprintf("%.1f%%", 100 * s$explained), out, fixed = TRUE)))
  expect_match(out[length(out)], sprintf("^Converged in %d iterations$", fit$iter))

  # not converged: the passes run, not iter.max + 1
  q <- as.matrix(quakes)
  slow <- suppressWarnings(blockmeans(q, q[1:4, ], iter.max = 2))
  s <- summary(slow)
  expect_false(s$converged)
  expect_identical(s$iter, 2L)
  expect_match(capture.output(print(s)), "Did not converge: stopped after 2 iterations",
               all = FALSE)

  # k = 1: between_SS rounds to about zero, printed without a minus sign
  expect_match(capture.output(print(summary(blockmeans(x, 1)))),
               "total_SS\\): 0.0%$", all = FALSE)

  # all rows equal: nothing to explain
  same <- summary(blockmeans(matrix(1, 5, 2), 1))
  expect_true(is.na(same$explained))
  expect_match(capture.output(print(same)), "not defined", all = FALSE)
})

test_that("plot draws every form of data and projects the centers with the rows", {
  x <- as.matrix(iris[1:4])
  set.seed(3)
  fit <- blockmeans(x, 3)
  drawn <- render_png(plot(fit, x))
  expect_identical(drawn$rows, seq_len(150))
  # a linear projection: each center lands on the mean of its rows' points
  means <- rowsum(drawn$points, fit$cluster) / fit$size
  expect_equal(drawn$centers, unname(means), tolerance = 1e-10)
  # the first axis carries the most variance of the rows drawn
  expect_gt(var(drawn$points[, 1]), var(drawn$points[, 2]))

  # blocks and a sample: the rows drawn are those of the data, by number
  blocks <- split(iris[1:4], rep(1:3, each = 50))
  fit_b <- blockmeans(blocks, fit$centers)
  set.seed(4)
  part <- render_png(plot(fit_b, blocks, max_points = 40))
  expect_length(part$rows, 40)
  expect_false(is.unsorted(part$rows))
  pc <- prcomp(x[part$rows, ])
  expect_equal(abs(part$points), abs(unname(pc$x[, 1:2])), tolerance = 1e-10)

  # one column: drawn against the cluster numbers; with every row drawn,
  # plotting leaves the random number stream alone
  one <- blockmeans(faithful[1], 2)
  set.seed(6)
  drawn1 <- render_png(plot(one, faithful[1]))
  after <- runif(1)
  set.seed(6)
  expect_identical(runif(1), after)
  expect_equal(drawn1$centers, unname(cbind(one$centers[, 1], 1:2)))
  expect_equal(round(drawn1$points[, 2]), unname(one$cluster))

  # block files, read here one by one
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, c("a.rds", "b.csv"))
  saveRDS(x[1:70, ], files[1])
  write.csv(x[71:150, ], files[2], row.names = FALSE)
  set.seed(5)
  from_files <- render_png(plot(fit, files, max_points = 100))
  set.seed(5)
  from_matrix <- render_png(plot(fit, x, max_points = 100))
  expect_identical(from_files, from_matrix)
})

test_that("plot draws data with fewer than three rows or no spread", {
  cases <- list(one_row = matrix(c(1, 2), 1), two_rows = matrix(c(1, 2, 3, 5), 2),
                constant = matrix(1, 5, 3))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    drawn <- render_png(plot(blockmeans(x, 1), x))
    expect_identical(dim(drawn$points), c(nrow(x), 2L), info = nm)
    expect_false(anyNA(drawn$points), info = nm)
  }
})

test_that("plot asks for the data the fit was made on", {
  fit <- blockmeans(as.matrix(iris[1:4]), as.matrix(iris[c(1, 51), 1:4]))
  expect_error(plot(fit), "fit holds no data.*plot\\(fit, x\\)")
  expect_error(plot(fit, iris[1:100, 1:4]), "'y' has 100 rows; the model was fitted on 150")
  expect_error(plot(fit, iris[1:3]), "'y' has 3 columns")
  expect_error(plot(fit, iris[1:4], max_points = 0), "'max_points'")
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(as.matrix(iris[c(1:150, 1), 1:4]), file)
  expect_error(plot(fit, file), "'y' has more rows than the 150")
})

test_that("clusters numbered next to each other get clearly different colours", {
  lab <- function(cols) {
    grDevices::convertColor(t(grDevices::col2rgb(cols) / 255), from = "sRGB", to = "Lab")
  }
  for (k in 1:30) {
    cols <- cluster_colours(k)
    expect_length(unique(cols), k)
    if (k > 1) {
      # CIELAB distance of neighbours; evenly spaced hues fall below 25 at k = 12
      expect_gt(min(sqrt(rowSums(diff(lab(cols))^2))), 30)
    }
  }
  expect_identical(cluster_colours(3), c("#E69F00", "#56B4E9", "#009E73"))
  expect_identical(label_colours(c("#F0E442", "#0072B2")), c("black", "white"))
})

test_that("print() follows stats' layout, with long clustering vectors cut", {
  x <- as.matrix(iris[1:4])
  fit <- blockmeans(x, x[c(1, 51, 101), ])
  ref <- capture.output(print(stats::kmeans(x, x[c(1, 51, 101), ], algorithm = "Lloyd")))
  out <- capture.output(print(fit))
  expect_match(out[1], "^K-means clustering \\(blockmeans\\) with 3 clusters of sizes")
  # stats' sections, in its order, with the same contents
  heads <- c("Cluster means:", "Clustering vector:",
             "Within cluster sum of squares by cluster:", "Available components:")
  expect_identical(out[out %in% heads], heads)
  expect_identical(out[match("Clustering vector:", out) + 1:5],
                   ref[match("Clustering vector:", ref) + 1:5])
  expect_identical(out[length(out) - 0:1], ref[length(ref) - 0:1])
  expect_true(any(grepl("^Converged in [0-9]+ iterations$", out)))
  expect_match(capture.output(print(blockmeans(x[1:2, ], 1))), "^Converged in 1 iteration$",
               all = FALSE)
  expect_match(capture.output(print(summary(blockmeans(x[1:2, ], 1))))[1],
               "2 rows, 4 columns, 1 cluster$")
  expect_match(capture.output(print(blockmeans(x[1:2, ], 1)))[1], "with 1 cluster of size 2$")
  expect_error(plot(fit, x[1, , drop = FALSE]), "'y' has 1 row; the model")
  old <- options(blockmeans.print_labels = 20)
  on.exit(options(old))
  out <- capture.output(print(fit))
  at <- match("Clustering vector:", out)
  expect_match(out[at + 2L], "^ \\[ reached getOption\\(\"blockmeans.print_labels\"\\): 130 of 150 labels not shown \\]$")
  expect_identical(out[at + 1L], capture.output(print(fit$cluster[1:20])))
})

test_that("a fit with labels_to reads its labels back on request, else says so", {
  dir <- tempfile("labels")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  x <- as.matrix(iris[1:4])
  f <- file.path(dir, c("a.rds", "b.rds"))
  saveRDS(x[1:70, ], f[1])
  saveRDS(x[71:150, ], f[2])
  C0 <- x[c(1, 51, 101), ]
  want <- blockmeans(list(x[1:70, ], x[71:150, ]), C0)
  fit <- blockmeans(f, C0, labels_to = TRUE)
  expect_false("cluster" %in% names(fit))
  for (call in list(quote(fitted(fit)), quote(fitted(fit, "classes")),
                    quote(augment.blockmeans(fit, iris)))) {
    expect_error(eval(call), "made with 'labels_to'.*read_labels = TRUE")
  }
  expect_identical(fitted(fit, "classes", read_labels = TRUE), unname(want$cluster))
  expect_identical(fitted(fit, read_labels = TRUE), fitted(want))
  aug <- augment.blockmeans(fit, iris, read_labels = TRUE)
  expect_identical(as.integer(aug$.cluster), unname(want$cluster))
  expect_identical(levels(aug$.cluster), c("1", "2", "3"))
  out <- capture.output(print(fit))
  expect_match(out[match("Clustering vector:", out) + 1L], "^in 2 label files \\(labels_to\\)")
  expect_false(any(grepl("\"cluster\"", out)))
  # plot() reads them, as it reads the data
  expect_identical(render_png(plot(fit, f))$rows, seq_len(150))
  unlink(fit$label_files[2])
  expect_error(fitted(fit, read_labels = TRUE), "b.rds.labels' \\(of 'labels_to'\\) does not exist")
  # augment() on a fit with its labels: the data and a factor .cluster
  aug <- augment.blockmeans(want, iris)
  expect_identical(as.data.frame(aug)[1:5], iris)
  expect_error(augment.blockmeans(want, iris[1:10, ]), "'data' has 10 rows; the model was fitted on 150")
})
