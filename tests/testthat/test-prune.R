# Distance bounds: a pruned fit must be the plain fit, bit for bit.

fit_both <- function(x, centers, ...) {
  withr_prune <- function(on) {
    old <- options(blockmeans.prune = on)
    on.exit(options(old))
    set.seed(11)
    suppressWarnings(blockmeans(x, centers, ...))
  }
  list(pruned = withr_prune(TRUE), plain = withr_prune(FALSE))
}

# Data on which bounds are easy to get wrong: exact ties, repeats, rows
# halfway between two centers, scales where squares overflow or underflow
# the margins' arithmetic, a far cluster, k = 1 and k = n.
prune_cases <- local({
  set.seed(5)
  int <- matrix(as.double(sample(0:3, 600, TRUE)), 200)
  dup <- do.call(rbind, rep(list(matrix(rnorm(40), 10)), 30))
  # 0 lies halfway between -1 and 1 in every iteration (the data and the
  # centers stay symmetric), and the grid holds many other exact ties
  sym <- cbind(rep(-4:4, 20), rep(c(-1, 0, 1), 60))
  mix <- random_block(400, 5, "mixture", k = 6)
  far <- rbind(matrix(rnorm(600), 300), matrix(rnorm(30, 1e6), 15))
  list(
    integer = list(x = int, centers = 5),
    integer_k1 = list(x = int, centers = 1),
    duplicated = list(x = dup, centers = 4),
    halfway = list(x = sym, centers = rbind(c(-1, 0), c(1, 0))),
    huge = list(x = mix * 1e152, centers = 6),
    big = list(x = mix * 2^499, centers = 6),
    tiny = list(x = mix * 1e-160, centers = 6),
    subnormal = list(x = mix * 1e-310, centers = mix[c(1, 100, 200), ] * 1e-310),
    far_cluster = list(x = far, centers = 3),
    k_is_n = list(x = unique(int)[1:12, ], centers = 12),
    blocks = list(x = split.data.frame(mix, rep(1:3, c(1, 250, 149))),
                  centers = 6),
    block_rows = list(x = mix, centers = 6, block_rows = 37),
    short_run = list(x = mix, centers = 6, iter.max = 3)
  )
})

test_that("pruned fits are identical to plain fits on adversarial data", {
  for (nm in names(prune_cases)) {
    cs <- prune_cases[[nm]]
    args <- cs[setdiff(names(cs), c("x", "centers"))]
    if (is.null(args$iter.max)) args$iter.max <- 100L
    fits <- do.call(fit_both, c(list(cs$x, cs$centers), args))
    expect_identical(fits$pruned, fits$plain, info = nm)
  }
})

test_that("pruned fits on workers are identical to plain fits here", {
  x <- random_block(500, 4, "mixture", k = 5)
  fits <- fit_both(x, 5, iter.max = 50L, block_rows = 60)
  old <- options(blockmeans.prune = TRUE)
  on.exit(options(old))
  set.seed(11)
  on_workers <- blockmeans(x, 5, iter.max = 50L, block_rows = 60, workers = 2)
  expect_identical(on_workers, fits$plain)
})

# Pass by pass against the plain routine, with centers that move by a few
# units in the last place, by nothing, or jump: every move that can flip a
# tie between integer-valued rows, or the order of distances that differ
# by rounding only (three centers a few ulps apart), at scales where the
# squares are plain, underflow, or near the bounds' cap.
test_that("each pruned pass labels and averages as the plain pass", {
  set.seed(9)
  wiggle <- function(c, s) c * (1 + sample(-s:s, length(c), TRUE) * 2^-53)
  base <- rnorm(8)
  near <- rbind(base, wiggle(base, 4), wiggle(base, 4), -base)
  grid <- matrix(as.double(sample(-3:3, 3 * 400, TRUE)), 400)
  data <- list(integer = grid, near_ties = matrix(rnorm(8 * 1000), 1000))
  for (scale in c(1, 2^-540, 2^-520, 2^495)) for (nm in names(data)) {
    x <- data[[nm]] * scale
    n <- nrow(x)
    norms <- row_norms(x)
    centers <- if (nm == "integer") x[sample(n, 6), ] else near * scale
    k <- nrow(centers)
    cl <- rep(NA_integer_, n)
    bounds <- numeric(2 * n)
    previous <- NULL
    kept <- 0
    for (step in 1:60) {
      # cl and bounds written in place (the lists hold the same vectors)
      r <- .driver_blocks_pass(list(x), list(norms), centers, list(cl), 1L + step %% 3L,
                               previous, list(bounds))[[1L]]
      plain <- .native_lloyd(x, norms, centers)
      what <- sprintf("%s x %g, pass %d", nm, scale, step)
      expect_identical(cl, plain$cluster, info = what)
      expect_identical(r$centers, plain$centers, info = what)
      expect_identical(r$size, plain$size, info = what)
      kept <- kept + n - r$scanned
      previous <- centers
      move <- sample(c("ulp", "ulp", "ulp", "none", "jump", "mean"), 1L)
      centers <- switch(move,
        ulp = wiggle(centers, 2),
        none = centers,
        jump = if (nm == "integer") x[sample(n, k), ] else wiggle(near * scale, 4),
        mean = ifelse(is.nan(plain$centers), centers, plain$centers))
    }
    # the bounds did keep rows without a scan
    if (scale > 2^-530) expect_gt(kept, n, label = paste(nm, scale))
  }
})

test_that("bounds prune most of the work of late passes", {
  set.seed(4)
  x <- random_block(3000, 4, "mixture", k = 8)
  store <- local_store(list(x))
  run <- lloyd_run(store, x[1:8, ], 100L, NULL, prune = TRUE)
  expect_true(run$converged)
  late <- tail(run$distances, 3)
  expect_true(all(late < 0.2 * nrow(x) * 8))
  plain <- lloyd_run(store, x[1:8, ], 100L, NULL, prune = FALSE)
  expect_identical(plain[c("centers", "size", "iter")],
                   run[c("centers", "size", "iter")])
})

test_that("ranges whose bounds stop paying take the plain pass, with the same fit", {
  # heavily overlapping clusters: through the middle of the fit the bounds
  # leave most rows of a range to scan, so its rows after the first 512
  # take the plain pass and lose their bounds (ranges of over 1024 rows:
  # one thread, or 2 threads on 40000 rows; 3 threads keep smaller ones)
  set.seed(8)
  n <- 40000L
  mu <- matrix(rnorm(16 * 16, sd = 0.5), 16)
  x <- mu[sample.int(16, n, TRUE), ] + matrix(rnorm(n * 16), n)
  C0 <- x[sample.int(n, 16), ]
  ref <- stats::kmeans(x, C0, iter.max = 300, algorithm = "Lloyd")
  expect_gt(ref$iter, 20L)
  for (t in c(1L, 2L, 3L)) {
    fit <- suppressWarnings(blockmeans(x, C0, iter.max = 300, threads = t))
    info <- paste("threads", t)
    expect_identical(fit$cluster, ref$cluster, info = info)
    expect_identical(unname(fit$centers), unname(ref$centers), info = info)
    expect_identical(fit$iter, ref$iter, info = info)
  }
})
