# Row weights (weights =): against plain R loops of the weighted fit bit for
# bit, against the unweighted fit with weights 1, against scikit-learn's own
# weighted fit, the starts, elbow()'s weighted criteria and the errors.

# The weighted Lloyd fit as plain loops over blocks (`blocks`: matrices,
# `wb`: their weights), in the order of additions the package states:
#   - labels: the nearest center (oracle_lloyd(), ties to the lower one);
#   - per block and cluster, S[g, c] = sum of w[i] * x[i, c] and W[g] = sum
#     of w[i] over its rows in row order from 0, the block's mean S / W;
#   - the new center: unchanged for a total weight of 0, the block's mean
#     when one block holds all the cluster's weight, else sum(mean_b * W_b)
#     over those blocks, in block order from 0, over the W_b added in block
#     order from 0;
#   - withinss: per block, w[i] * (x[i, c] - m[g, c])^2 added one at a time,
#     row by row, columns in order; the blocks' sums by colSums();
#   - totss (several blocks): about colSums() of the blocks' colSums(x * w)
#     over the total weight, each block's sum(w * (x - m)^2) as sum() adds.
oracle_weighted_fit <- function(blocks, wb, start, iter.max = 50L) {
  k <- nrow(start); p <- ncol(start); B <- length(blocks)
  centers <- start
  labels <- lapply(blocks, function(x) rep(NA_integer_, nrow(x)))
  for (iter in seq_len(iter.max)) {
    new_labels <- lapply(blocks, function(x) oracle_lloyd(x, numeric(nrow(x)), centers)$cluster)
    W <- matrix(0, B, k)
    means <- vector("list", B)
    for (b in seq_len(B)) {
      x <- blocks[[b]]; w <- wb[[b]]
      means[[b]] <- matrix(NaN, k, p)
      for (g in seq_len(k)) {
        rows <- which(new_labels[[b]] == g)
        W[b, g] <- seq_add(w[rows])
        if (W[b, g] > 0) {
          for (c in seq_len(p)) means[[b]][g, c] <- seq_add(w[rows] * x[rows, c]) / W[b, g]
        }
      }
    }
    changed <- !identical(new_labels, labels)
    labels <- new_labels
    if (!changed) break
    for (g in seq_len(k)) {
      holders <- which(W[, g] > 0)
      if (length(holders) == 1L) {
        centers[g, ] <- means[[holders]][g, ]
      } else if (length(holders) > 1L) {
        for (c in seq_len(p)) {
          centers[g, c] <- seq_add(vapply(holders, function(b) means[[b]][g, c] * W[b, g],
                                          numeric(1))) / seq_add(W[, g])
        }
      }
    }
    if (k == 1L) break
  }
  wss <- lapply(seq_len(B), function(b) {
    x <- blocks[[b]]; w <- wb[[b]]; s <- numeric(k)
    for (i in seq_len(nrow(x))) {
      g <- labels[[b]][i]
      for (c in seq_len(p)) {
        e <- x[i, c] - centers[g, c]
        s[g] <- s[g] + w[i] * (e * e)
      }
    }
    s
  })
  total <- sum(unlist(lapply(wb, sum)))
  mid <- colSums(do.call(rbind, lapply(seq_len(B), function(b) colSums(blocks[[b]] * wb[[b]])))) / total
  totss <- sum(unlist(lapply(seq_len(B), function(b) {
    sum(wb[[b]] * sweep(blocks[[b]], 2, mid)^2)
  })))
  list(cluster = unlist(labels, use.names = FALSE), centers = centers,
       withinss = colSums(do.call(rbind, wss)), totss = totss,
       size = tabulate(unlist(labels, use.names = FALSE), k), weight = colSums(W), iter = iter)
}

split_rows_of <- function(x, rows) {
  lapply(split(seq_len(nrow(x)), ceiling(seq_len(nrow(x)) / rows)),
         function(r) x[r, , drop = FALSE])
}

test_that("a weighted fit is the plain loops' bit for bit, on any threads and with or without bounds", {
  x <- unname(as.matrix(iris[1:4]))
  set.seed(11)
  w <- round(stats::runif(150, 0, 3), 2) * (stats::runif(150) > 0.15)
  start <- x[c(3, 60, 120, 140), ]
  for (rows in c(150, 37)) {
    blocks <- split_rows_of(x, rows)
    o <- oracle_weighted_fit(blocks, lapply(split(w, ceiling(seq_along(w) / rows)), unname), start)
    for (case in list(list(1L, TRUE), list(4L, TRUE), list(3L, FALSE))) {
      old <- options(blockmeans.prune = case[[2]])
      f <- blockmeans(x, start, iter.max = 50L, weights = w, threads = case[[1]],
                      block_rows = if (rows < 150) rows)
      options(old)
      info <- sprintf("block_rows %d, threads %d, prune %s", rows, case[[1]], case[[2]])
      expect_identical(unname(f$cluster), o$cluster, info = info)
      expect_identical(unname(f$centers), o$centers, info = info)
      expect_identical(f$withinss, o$withinss, info = info)
      expect_identical(f$weight, o$weight, info = info)
      expect_identical(f$size, o$size, info = info)
      expect_identical(f$iter, o$iter, info = info)
      # one block: about the weighted means divided as colMeans() divides
      # (in R's wider accumulator, which plain R cannot state)
      if (rows < 150) expect_identical(f$totss, o$totss, info = info)
      else expect_equal(f$totss, o$totss, tolerance = 1e-14, info = info)
      expect_identical(f$betweenss, f$totss - f$tot.withinss)
    }
  }
})

test_that("a weighted fit is the same on 1, 2, 3, 8 and 15 threads, whatever the split of its update", {
  # the update's tasks differ in shape with the blocks and columns per
  # thread: whole columns (p = 20 > threads), a column's labels in ranges
  # (p = 2 < threads), 4 columns per task (more blocks than threads)
  set.seed(5)
  x <- matrix(stats::rnorm(600 * 20), 600, 20)
  x[1:300, 1:2] <- x[1:300, 1:2] + 4
  w <- stats::runif(600, 0, 2) * (stats::runif(600) > 0.1)
  for (case in list(list(p = 20L, rows = NULL), list(p = 2L, rows = NULL),
                    list(p = 20L, rows = 250L), list(p = 2L, rows = 25L))) {
    xp <- x[, seq_len(case$p), drop = FALSE]
    start <- xp[c(1, 2, 301, 302, 450, 600), , drop = FALSE]
    fits <- lapply(c(1L, 2L, 3L, 8L, 15L), function(threads) {
      blockmeans(xp, start, iter.max = 30L, weights = w, threads = threads,
                 block_rows = case$rows)
    })
    info <- sprintf("p %d, block_rows %s", case$p, format(case$rows))
    for (f in fits[-1]) expect_identical(f, fits[[1]], info = info)
  }
})

test_that("with weights 1 a fit is the unweighted one, and so stats::kmeans(), bit for bit", {
  data_sets <- list(iris = as.matrix(iris[1:4]), faithful = as.matrix(faithful),
                    USArrests = scale(USArrests))
  for (nm in names(data_sets)) {
    x <- data_sets[[nm]]
    ones <- rep(1, nrow(x))
    for (k in 2:4) {
      set.seed(k)
      start <- x[sample.int(nrow(x), k), , drop = FALSE]
      s <- stats::kmeans(x, start, algorithm = "Lloyd", iter.max = 50L)
      for (rows in list(NULL, 23L)) {
        plain <- blockmeans(x, start, iter.max = 50L, block_rows = rows)
        f <- blockmeans(x, start, iter.max = 50L, block_rows = rows, weights = ones,
                        threads = 3L)
        expect_identical(f$weight, as.double(f$size))
        f$weight <- NULL
        expect_identical(f, plain, info = nm)
        if (is.null(rows)) {
          for (part in names(s)) expect_identical(f[[part]], s[[part]], info = paste(nm, part))
        }
      }
    }
    # the starts draw the same rows from the same stream
    for (init in c("k-means++", "random", "k-means||")) {
      set.seed(5); plain <- blockmeans(x, 3, init = init, nstart = 2)
      set.seed(5); f <- blockmeans(x, 3, init = init, nstart = 2, weights = ones)
      f$weight <- NULL
      expect_identical(f, plain, info = paste(nm, init))
    }
  }
})

test_that("the weighted fit agrees with scikit-learn's KMeans(sample_weight =)", {
  # scikit-learn 1.2.1: KMeans(n_clusters = 3, init = x[c(1, 15, 30), ],
  # n_init = 1, algorithm = "lloyd", tol = 0, max_iter = 300)
  # .fit(x, sample_weight = w), on these 38 rows and weights (7 of them 0)
  x <- as.matrix(iris[seq(1, 150, by = 4), c(1, 3, 4)])
  w <- ((seq_len(nrow(x)) * 7) %% 5) / 2
  labels <- c(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 2, 2, 2, 3, 3, 2, 2, 2,
              2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3)
  centers <- matrix(c(5.018518518518519, 5.541176470588235, 6.6030303030303035,
                      1.577777777777778, 3.976470588235294, 5.542424242424242,
                      0.214814814814815, 1.2823529411764707, 2.1121212121212123), 3)
  inertia <- 7.871703307585659
  for (rows in list(NULL, 10L)) {
    f <- blockmeans(x, x[c(1, 15, 30), ], iter.max = 300L, weights = w, block_rows = rows)
    expect_identical(unname(f$cluster), as.integer(labels))
    expect_equal(unname(f$centers), centers, tolerance = 1e-10)
    expect_equal(f$tot.withinss, inertia, tolerance = 1e-10)
  }
})

test_that("a row of weight 0 never moves a center", {
  x <- as.matrix(iris[1:4])
  far <- c(40, 40, 40, 40)
  start <- x[c(1, 51, 101), ]
  w <- c(stats::runif(150) + 0.5, 0)
  without <- blockmeans(x, start, weights = w[-151])
  with_far <- blockmeans(rbind(x, far), start, weights = w)
  expect_identical(with_far$centers, without$centers)
  expect_identical(with_far$withinss, without$withinss)
  expect_identical(with_far$totss, without$totss)
  expect_identical(with_far$size, without$size + c(0L, 0L, 1L))
  # a cluster whose rows all weigh 0 keeps its center: the one on `far`
  # holds it alone
  f <- blockmeans(rbind(x, far), rbind(start, far), weights = w, block_rows = 50)
  expect_identical(unname(f$centers[4, ]), far)
  expect_identical(f$size[4], 1L)
  expect_identical(f$weight[4], 0)
  expect_identical(f$withinss[4], 0)
})

test_that("the starts draw rows in proportion to their weights", {
  x <- as.matrix(iris[1:4])
  heavy <- c(7, 77, 140)
  w <- numeric(150)
  w[heavy] <- c(1, 2, 0.5)
  for (init in c("random", "k-means++", "k-means||")) {
    for (rows in list(NULL, 40L)) {
      set.seed(3)
      f <- suppressWarnings(
        blockmeans(x, 3, init = init, weights = w, block_rows = rows, iter.max = 1L))
      # only the three rows of positive weight can be drawn, and they are the
      # clusters' means
      expect_setequal(lapply(seq_len(3), function(g) unname(f$centers[g, ])),
                      lapply(heavy, function(i) unname(x[i, ])))
    }
  }
  # the first center of k-means++ and k-means|| in proportion to w
  store <- blockmeans:::local_store(list(matrix(c(0, 1, 10))))
  store$set_weights(list(c(1, 0, 3)), FALSE)
  for (init in c("k-means++", "k-means||")) {
    first <- vapply(1:400, function(s) {
      set.seed(s)
      blockmeans:::seed_centers(store, 1L, init)[1]
    }, numeric(1))
    expect_setequal(unique(first), c(0, 10))
    expect_gt(mean(first == 10), 0.65)
    expect_lt(mean(first == 10), 0.85)
  }
  # equal weights draw as no weights
  set.seed(9); a <- blockmeans(x, 3, init = "random", weights = rep(2, 150))
  set.seed(9); b <- blockmeans(x, 3, init = "random")
  expect_identical(a$cluster, b$cluster)
  # four centers from three rows of positive weight
  for (init in c("k-means++", "random", "k-means||")) {
    expect_error(blockmeans(x, 4, init = init, weights = w),
                 "more cluster centers than distinct data points",
                 class = "blockmeans_too_many_centers")
  }
})

test_that("elbow()'s criteria with weights are the weighted sums of plain loops", {
  x <- unname(scale(iris[1:4]))
  set.seed(4)
  w <- stats::rpois(150, 2)
  for (rows in list(NULL, 60L)) {
    set.seed(8)
    e <- elbow(x, k = 2:4, nstart = 2, iter.max = 50L, criteria = "all", weights = w,
               block_rows = rows, threads = 2L)
    set.seed(8)
    fits <- lapply(2:4, function(k) {
      blockmeans(x, k, nstart = 2, iter.max = 50L, weights = w, block_rows = rows)
    })
    for (i in seq_along(fits)) {
      fit <- fits[[i]]
      blocks <- if (is.null(rows)) list(x) else split_rows_of(x, rows)
      wb <- if (is.null(rows)) list(w) else unname(split(w, ceiling(seq_along(w) / rows)))
      lab <- if (is.null(rows)) list(unname(fit$cluster)) else
        unname(split(unname(fit$cluster), ceiling(seq_along(w) / rows)))
      # per block, rows in order: w * a to the own cluster's sum, w * s to
      # the total, each from 0; blocks in order
      k <- nrow(fit$centers); dist <- numeric(k); total <- 0
      for (b in seq_along(blocks)) {
        bd <- numeric(k); bt <- 0
        for (r in seq_len(nrow(blocks[[b]]))) {
          d2 <- vapply(seq_len(k), function(g) {
            s <- 0
            for (c in 1:4) { t <- blocks[[b]][r, c] - fit$centers[g, c]; s <- s + t * t }
            s
          }, numeric(1))
          g <- lab[[b]][r]; a <- sqrt(d2[g]); o <- sqrt(min(d2[-g]))
          sil <- if (a == o) 0 else (o - a) / max(a, o)
          bd[g] <- bd[g] + wb[[b]][r] * a
          bt <- bt + wb[[b]][r] * sil
        }
        dist <- dist + bd; total <- total + bt
      }
      N <- sum(unlist(lapply(wb, sum)))
      spread <- dist / fit$weight
      between <- as.matrix(stats::dist(unname(fit$centers)))
      db <- mean(vapply(seq_len(k), function(i) max((spread[i] + spread[-i]) / between[i, -i]),
                        numeric(1)))
      expect_identical(e$tot.withinss[i], fit$tot.withinss)
      expect_identical(e$silhouette[i], total / N)
      expect_identical(e$davies_bouldin[i], db)
      expect_identical(e$calinski_harabasz[i],
                       (fit$betweenss / (k - 1)) / (fit$tot.withinss / (N - k)))
    }
  }
  # whole weights: the criteria of the data with every row repeated w times
  set.seed(8)
  e <- elbow(x, k = 3, nstart = 1, iter.max = 50L, criteria = "all", weights = w)
  set.seed(8)
  fit <- blockmeans(x, 3, iter.max = 50L, weights = w)
  rep_x <- x[rep(seq_len(150), w), ]
  r <- elbow(rep_x, k = 3, criteria = "all", nstart = 1L,
             iter.max = 50L, init = "random")
  again <- blockmeans(rep_x, unname(fit$centers), iter.max = 50L)
  expect_equal(again$tot.withinss, fit$tot.withinss, tolerance = 1e-12)
  expect_equal(again$totss, fit$totss, tolerance = 1e-12)
  definition_sil <- mean(vapply(seq_len(nrow(rep_x)), function(i) {
    d <- sqrt(colSums((t(unname(fit$centers)) - rep_x[i, ])^2))
    g <- again$cluster[i]; a <- d[g]; b <- min(d[-g])
    (b - a) / max(a, b)
  }, numeric(1)))
  expect_equal(e$silhouette, definition_sil, tolerance = 1e-12)
  expect_equal(e$calinski_harabasz,
               (again$betweenss / 2) / (again$tot.withinss / (nrow(rep_x) - 3)),
               tolerance = 1e-12)
  expect_true(is.finite(r$silhouette))
})

test_that("weights give the same bits on every store: blocks, files, streamed, workers", {
  x <- as.matrix(iris[1:4])
  set.seed(1)
  w <- stats::runif(150) * (stats::runif(150) > 0.2)
  dir <- tempfile("weights")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, sprintf("b%d.rds", 1:5))
  for (b in 1:5) saveRDS(x[(b - 1) * 30 + 1:30, ], files[b])
  # the labels and centers without the names that in-memory data gives
  strip <- function(f) {
    f$cluster <- unname(f$cluster)
    dimnames(f$centers) <- NULL
    f
  }
  for (init in c("k-means++", "k-means||", "random")) {
    run <- function(data, ...) {
      set.seed(2)
      strip(blockmeans(data, 3, nstart = 2, init = init, weights = w, ...))
    }
    want <- run(x, block_rows = 30)
    expect_identical(run(x, block_rows = 30, workers = 2), want, info = init)
    expect_identical(run(files), want, info = init)
    expect_identical(run(files, resident = FALSE), want, info = init)
    expect_identical(run(files, resident = FALSE, workers = 2), want, info = init)
  }
  set.seed(3)
  want <- elbow(x, 2:4, criteria = "all", weights = w, block_rows = 30, nstart = 2)
  set.seed(3)
  expect_identical(elbow(files, 2:4, criteria = "all", weights = w, workers = 2, nstart = 2),
                   want)

  # the weights as a column of the files (17 digits: the same doubles),
  # which is then not clustered
  csv <- file.path(dir, sprintf("b%d.csv", 1:5))
  for (b in 1:5) {
    rows <- (b - 1) * 30 + 1:30
    utils::write.csv(data.frame(x[rows, ], w = sprintf("%.17g", w[rows])), csv[b],
                     row.names = FALSE, quote = FALSE)
  }
  set.seed(2)
  want <- strip(blockmeans(files, 3, nstart = 2, weights = w))
  for (how in list(list(), list(resident = FALSE), list(workers = 2),
                   list(workers = 2, resident = FALSE))) {
    set.seed(2)
    got <- strip(do.call(blockmeans, c(list(csv, 3, nstart = 2, weights = "w"), how)))
    expect_identical(got, want, info = paste(names(how), how, collapse = ", "))
  }
  expect_error(blockmeans(csv, 3, weights = "v"), "'weights' names column 'v', which",
               fixed = TRUE, class = "blockmeans_bad_input")
  expect_error(blockmeans(csv, 3, weights = "w", columns = c("w", "Sepal.Length")),
               "'weights' names column 'w', which 'columns' clusters",
               fixed = TRUE, class = "blockmeans_bad_input")
  utils::write.csv(data.frame(x[1:30, ], w = c(-1, rep(1, 29))), csv[1], row.names = FALSE)
  expect_error(blockmeans(csv, 3, weights = "w"), "'weights' must not be negative: column 'w'",
               fixed = TRUE, class = "blockmeans_bad_input")
  for (b in 1:5) {
    utils::write.csv(data.frame(x[1:30, ], w = 0), csv[b], row.names = FALSE)
  }
  expect_error(blockmeans(csv, 3, weights = "w", workers = 2), "'weights' are all zero",
               fixed = TRUE, class = "blockmeans_bad_input")
})

test_that("bad weights stop with an error naming weights", {
  x <- as.matrix(iris[1:4])
  cases <- list(
    list(rep(1, 149), "'weights' has 149 elements but the data has 150 rows"),
    list(c(NA, rep(1, 149)), "'weights' must be finite"),
    list(c(Inf, rep(1, 149)), "'weights' must be finite"),
    list(c(-1, rep(1, 149)), "'weights' must not be negative"),
    list(rep(0, 150), "'weights' are all zero"),
    list(rep("1", 150), "'weights' must be a numeric vector"),
    list(factor(rep(1, 150)), "'weights' must be a numeric vector"),
    list(matrix(1, 150, 1), "'weights' must be a numeric vector"),
    list("Sepal.Length", "'weights' names a column only for data in files")
  )
  for (case in cases) {
    expect_error(blockmeans(x, 3, weights = case[[1]]), case[[2]], fixed = TRUE,
                 class = "blockmeans_bad_input")
    expect_error(elbow(x, 2:3, weights = case[[1]]), case[[2]], fixed = TRUE,
                 class = "blockmeans_bad_input")
  }
  # integer weights are taken as they are
  expect_identical(blockmeans(x, x[c(1, 51, 101), ], weights = rep(2L, 150))$weight,
                   c(100, 124, 76))
})

test_that("print() and summary() show the clusters' weights of a weighted fit only", {
  x <- as.matrix(iris[1:4])
  w <- rep(c(1, 3), 75)
  fit <- blockmeans(x, x[c(1, 51, 101), ], weights = w)
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "Cluster weights:\n[1] ", fixed = TRUE)
  s <- summary(fit)
  expect_identical(s$clusters$weight, fit$weight)
  expect_identical(names(s$clusters), c("cluster", "size", "weight", "withinss", "share"))
  plain <- blockmeans(x, x[c(1, 51, 101), ])
  expect_false(any(grepl("Cluster weights", capture.output(print(plain)))))
  expect_identical(names(summary(plain)$clusters), c("cluster", "size", "withinss", "share"))
})
