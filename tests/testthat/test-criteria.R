# elbow(criteria =): the Calinski-Harabasz and Davies-Bouldin indices
# against their definitions, the simplified silhouette against plain loops
# bit for bit, the same bits wherever the blocks are, and what print() and
# plot() show.

# The simplified silhouette of a row, with the rules of the kernel: 0 when
# a == b (a = b = 0 included), an infinite distance against a finite one
# the farthest possible.
oracle_silhouette_value <- function(a, b) {
  if (a == b) return(0)
  if (b > a) return(if (is.infinite(b)) 1 else (b - a) / b)
  if (is.infinite(a)) -1 else (b - a) / a
}

# The sums of the criteria pass as plain loops: for each block, per row in
# row order, a row's squared distance to every center summed over the
# columns in order, its distance to its own center added to that cluster's
# sum and its silhouette to the block's sum, each from 0; then the blocks'
# sums added in block order. A row gets 0 when k = 1.
oracle_criteria <- function(blocks, centers, labels) {
  k <- nrow(centers)
  dist <- numeric(k)
  total <- 0
  for (b in seq_along(blocks)) {
    x <- blocks[[b]]
    block_dist <- numeric(k)
    block_total <- 0
    for (i in seq_len(nrow(x))) {
      d2 <- numeric(k)
      for (g in seq_len(k)) {
        s <- 0
        for (c in seq_len(ncol(x))) {
          t <- x[i, c] - centers[g, c]
          s <- s + t * t
        }
        d2[g] <- s
      }
      own <- labels[[b]][i]
      a <- sqrt(d2[own])
      block_dist[own] <- block_dist[own] + a
      sil <- if (k == 1L) 0 else oracle_silhouette_value(a, sqrt(min(d2[-own])))
      block_total <- block_total + sil
    }
    dist <- dist + block_dist
    total <- total + block_total
  }
  list(dist = dist, silhouette = total)
}

# Calinski-Harabasz and Davies-Bouldin of a fit, from their definitions on
# the rows themselves (not from the fit's sums).
definition_ch <- function(x, fit) {
  k <- nrow(fit$centers)
  mean_row <- colMeans(x)
  between <- sum(fit$size * rowSums(sweep(fit$centers, 2, mean_row)^2))
  within <- sum((x - fit$centers[fit$cluster, , drop = FALSE])^2)
  (between / (k - 1)) / (within / (nrow(x) - k))
}
definition_db <- function(x, fit) {
  k <- nrow(fit$centers)
  d <- sqrt(rowSums((x - fit$centers[fit$cluster, , drop = FALSE])^2))
  s <- tapply(d, factor(fit$cluster, seq_len(k)), mean)
  r <- sapply(seq_len(k), function(i) {
    max(sapply(setdiff(seq_len(k), i), function(j) {
      (s[i] + s[j]) / sqrt(sum((fit$centers[i, ] - fit$centers[j, ])^2))
    }))
  })
  mean(r)
}

# Consecutive blocks of `rows` rows, as elbow(block_rows = ) makes them.
split_blocks <- function(x, rows) {
  lapply(split(seq_len(nrow(x)), ceiling(seq_len(nrow(x)) / rows)),
         function(r) x[r, , drop = FALSE])
}

test_that("the criteria equal their definitions, the silhouette plain loops bit for bit", {
  cases <- list(
    list(data = "iris", x = unname(as.matrix(scale(iris[1:4]))), rows = NULL),
    list(data = "faithful", x = unname(as.matrix(faithful)), rows = 100),
    # few distinct values: rows tie between centers (a == b)
    list(data = "integers", x = {
      set.seed(3)
      random_block(120, 3, "integer")
    }, rows = 50),
    list(data = "mixture", x = {
      set.seed(4)
      random_block(200, 5, "mixture", k = 4)
    }, rows = 64))
  ks <- c(1L, 2L, 3L, 5L)
  for (cs in cases) {
    x <- cs$x
    set.seed(11)
    e <- elbow(x, k = ks, nstart = 2, iter.max = 30, block_rows = cs$rows,
               criteria = "all")
    set.seed(11)
    fits <- lapply(ks, function(k) {
      blockmeans(x, k, nstart = 2, iter.max = 30, block_rows = cs$rows)
    })
    blocks <- if (is.null(cs$rows)) list(x) else split_blocks(x, cs$rows)
    for (i in seq_along(ks)) {
      fit <- fits[[i]]
      info <- sprintf("%s, k = %d", cs$data, ks[i])
      labels <- split(unname(fit$cluster), rep(seq_along(blocks), vapply(blocks, nrow, 1L)))
      o <- oracle_criteria(blocks, unname(fit$centers), labels)
      expect_identical(e$silhouette[i], o$silhouette / nrow(x), info = info)
      if (ks[i] == 1L) {
        expect_identical(e$silhouette[i], 0, info = info)
        expect_identical(c(e$calinski_harabasz[i], e$davies_bouldin[i]),
                         c(NA_real_, NA_real_), info = info)
        next
      }
      expect_equal(e$calinski_harabasz[i], definition_ch(x, fit), tolerance = 1e-10,
                   info = info)
      expect_equal(e$davies_bouldin[i], definition_db(x, fit), tolerance = 1e-12,
                   info = info)
    }
  }
})

test_that("the pass over a block follows the row rules: ties, k = 1, infinite distances", {
  # rows on two equal centers (a = b = 0), rows between two centers
  # (a == b > 0), a row whose squares overflow to one center only, and rows
  # of other labels (skipped)
  x <- rbind(c(0, 0), c(1, 0), c(2, 0), c(1e200, 0), c(5, 5), c(6, 6))
  centers <- rbind(c(0, 0), c(0, 0), c(2, 0), c(1e200, 0))
  cl <- c(1L, 3L, 3L, 4L, 0L, NA)
  for (threads in c(1L, 3L)) {
    r <- blockmeans:::.driver_criteria(x, centers, cl, threads)
    keep <- cl %in% 1:4
    o <- oracle_criteria(list(x[keep, ]), centers, list(cl[keep]))
    expect_identical(r, o)
    # 0, 1 (between 1 and 3: a = 1, b = 1 from center 1 and 2), 0 ... as stated
    r1 <- blockmeans:::.driver_criteria(x[1:3, ], centers[1, , drop = FALSE], c(1L, 1L, 1L), threads)
    expect_identical(r1, list(dist = c(0 + 1 + 2), silhouette = 0))
  }
  expect_identical(oracle_silhouette_value(0, 0), 0)
  expect_identical(oracle_silhouette_value(2, Inf), 1)
})

test_that("the criteria have the same bits on threads, workers and files, resident or streamed", {
  set.seed(5)
  x <- random_block(3000, 4, "mixture", k = 5)
  run <- function(data, ...) {
    set.seed(21)
    elbow(data, k = c(1, 3, 6), nstart = 2, iter.max = 50, criteria = "all", ...)
  }
  want <- run(x, block_rows = 700, threads = 1)
  expect_identical(run(x, block_rows = 700, threads = 4), want)
  expect_identical(run(split_blocks(x, 700), threads = 2), want)
  expect_identical(run(x, block_rows = 700, workers = 2), want)
  rds <- file.path(tempdir(), sprintf("criteria-%d.rds", 1:5))
  on.exit(unlink(rds))
  blocks <- split_blocks(x, 700)
  for (b in seq_along(blocks)) saveRDS(blocks[[b]], rds[b])
  expect_identical(run(rds), want)
  expect_identical(run(rds, resident = FALSE), want)
  expect_identical(run(rds, resident = FALSE, workers = 2), want)
})

test_that("criteria are chosen by name, and a k not fitted is NA in every column", {
  x <- as.matrix(faithful)
  expect_identical(names(elbow(x, 2, criteria = c("sil", "cal"))),
                   c("k", "tot.withinss", "calinski_harabasz", "silhouette", "iter", "converged"))
  expect_identical(names(elbow(x, 2, criteria = "all"))[3:5],
                   c("calinski_harabasz", "davies_bouldin", "silhouette"))
  for (bad in list("nosuch", NA_character_, character(0), 1, c("all", "x"))) {
    expect_error(elbow(x, 2, criteria = bad),
                 "^'criteria' must be one or more of \"tot.withinss\", \"calinski_harabasz\"")
  }
  few <- rbind(x[1:3, ], x[1:3, ])
  e <- suppressWarnings(elbow(few, k = c(2, 5), criteria = "all"))
  expect_identical(unlist(e[2, 2:5], use.names = FALSE), rep(NA_real_, 4))
  expect_false(anyNA(unlist(e[1, 2:5])))
})

test_that("print and plot show each criterion and the k it prefers", {
  # the knee, ties to the smaller k, and no preference
  pk <- blockmeans:::preferred_k
  expect_identical(pk(c(4, 1, 2, 3), c(10, 100, 30, 20), "tot.withinss"), 2)
  expect_identical(pk(1:3, c(3, 2, 1), "tot.withinss"), NA_integer_)
  expect_identical(pk(1:2, c(3, 1), "tot.withinss"), NA_integer_)
  expect_identical(pk(c(3, 2, 5), c(0.5, 0.5, 0.1), "silhouette"), 2)
  expect_identical(pk(c(3, 2, 5), c(0.5, 0.7, 0.1), "davies_bouldin"), 5)
  expect_identical(pk(1:3, c(NA, 5, 9), "calinski_harabasz"), 3L)

  set.seed(1)
  e <- elbow(scale(iris[1:4]), k = 1:6, nstart = 3, iter.max = 50, criteria = "all")
  out <- capture.output(print(e))
  expect_match(out[1], "k +tot.withinss +calinski_harabasz +davies_bouldin +silhouette +iter")
  expect_identical(out[8], "k preferred by each criterion:")
  best <- c(pk(e$k, e$tot.withinss, "tot.withinss"), which.max(e$calinski_harabasz),
            which.min(e$davies_bouldin), which.max(e$silhouette))
  expect_identical(as.numeric(sub(".* ", "", out[9:12])), as.numeric(best))
  heads <- c("within-cluster sum of squares \\(knee\\)", "Calinski-Harabasz \\(highest\\)",
             "Davies-Bouldin \\(lowest\\)", "simplified silhouette \\(highest\\)")
  for (i in 1:4) expect_match(out[8 + i], paste0("^  ", heads[i], " +[0-9]+$"))
  # the default prints as before: no preferences
  expect_false(any(grepl("preferred", capture.output(print(elbow(faithful, 1:3))))))

  skip_if_not(capabilities("png"), "no png() device")
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, 800, 700)
  mf <- graphics::par("mfrow")
  expect_identical(plot(e), e)
  expect_identical(graphics::par("mfrow"), mf)
  # one k: no knee, and no Davies-Bouldin index to draw
  one <- elbow(faithful, 1, criteria = "davies")
  expect_identical(plot(one), one)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})
