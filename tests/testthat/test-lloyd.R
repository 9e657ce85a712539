# Runs the raw pass on fresh storage and returns what it wrote.
pass <- function(x, centers, norms = oracle_norms(x)) {
  centers <- matrix(as.double(centers), nrow(centers), ncol(centers))
  cl <- integer(nrow(x))
  nc <- integer(nrow(centers))
  expect_null(raw_lloyd(x, norms, centers, cl, nc))
  list(centers = centers, cluster = cl, size = nc)
}

test_that("a pass follows the worked examples", {
  two <- pass(matrix(c(0, 10), 2), matrix(c(1, 9), 2), norms = c(0, 10))
  expect_identical(two, list(centers = matrix(c(0, 10), 2), cluster = 1:2,
                             size = c(1L, 1L)))
  # an empty cluster gets NaN coordinates and a zero count
  empty <- pass(matrix(c(1, 2, 3), 3), matrix(c(0, 100), 2))
  expect_identical(empty$cluster, c(1L, 1L, 1L))
  expect_identical(empty$size, c(3L, 0L))
  expect_identical(empty$centers[1], 2)
  expect_true(is.nan(empty$centers[2]))
  # equal distances go to the first center
  expect_identical(pass(matrix(0, 1, 2), rbind(c(1, 0), c(-1, 0)))$cluster, 1L)
  # a NaN center is never chosen
  expect_identical(pass(matrix(5, 1, 1), matrix(c(NaN, 100), 2))$cluster, 2L)
})

test_that("a pass handles empty blocks and blocks with no columns", {
  none <- pass(matrix(numeric(0), 0, 2), matrix(c(1, 2, 3, 4), 2))
  expect_identical(none$size, c(0L, 0L))
  expect_true(all(is.nan(none$centers)))
  flat <- pass(matrix(numeric(0), 4, 0), matrix(numeric(0), 3, 0),
               norms = numeric(4))
  expect_identical(flat$cluster, rep(1L, 4))
  expect_identical(flat$size, c(4L, 0L, 0L))
  # no centers and no rows: nothing to do
  expect_identical(pass(matrix(numeric(0), 0, 2), matrix(numeric(0), 0, 2))$size,
                   integer(0))
})

test_that("wrong norms change the skips, and the pass trusts them", {
  x <- matrix(c(0, 10), 2)
  centers <- matrix(c(1, 9), 2)
  # row 2's claimed norm of 100 makes center 2 look too far to try
  expect_identical(pass(x, centers, norms = c(0, 100))$cluster, c(1L, 1L))
})

test_that("rows without a finite distance get NA and join no cluster", {
  x <- matrix(c(1, NA, 2, Inf, 1e200, 3), ncol = 1)
  res <- pass(x, matrix(c(0, 10), 2))
  expect_identical(res$cluster, c(1L, NA, 1L, NA, NA, 1L))
  expect_identical(res$size, c(3L, 0L))
  expect_identical(res$centers[1], 2)
  # all centers NaN: every row unplaced, nothing counted
  res <- pass(matrix(1:3 + 0, 3), matrix(NaN, 2, 1))
  expect_identical(res$cluster, rep(NA_integer_, 3))
  expect_identical(res$size, c(0L, 0L))
})

test_that("one integer vector as both cl and nc cannot write out of bounds", {
  x <- matrix(c(0, 1, 10), 3)
  v <- integer(3)
  raw_lloyd(x, oracle_norms(x), matrix(c(0, 5, 10), 3), v, v)
  # the labels were zeroed as counts before the update read them back
  expect_identical(v, c(0L, 0L, 0L))
})

test_that("checks run in order with their messages", {
  x <- matrix(1, 2, 2)
  ok <- list(x, c(1, 1), matrix(1, 1, 2), integer(2), integer(1))
  errors <- list(
    list(setNames(list(c(1, 1, 1), matrix(1, 1, 3)), c(2, 3)), "^Wrong number of norms$"),
    list(setNames(list(matrix(1, 1, 3)), 3), "^Wrong dimention of matrices$"),
    list(setNames(list(integer(3)), 4), "^wrong dimention of cl$"),
    list(setNames(list(integer(2)), 5), "^wrong dimention of nc$"),
    list(setNames(list(matrix(0, 0, 2), integer(0)), c(3, 5)),
         "^centers must have at least one row$"),
    list(setNames(list(1:4), 1), "^x must be a matrix$"),
    list(setNames(list(1:4), 3), "^centers must be a matrix$")
  )
  for (e in errors) {
    args <- ok
    for (pos in names(e[[1]])) args[[as.integer(pos)]] <- e[[1]][[pos]]
    expect_error(do.call(raw_lloyd, args), e[[2]])
  }
})

test_that("conversions: copies keep the caller's objects as they were", {
  x <- matrix(c(0L, 10L), 2)
  centers <- matrix(c(1L, 9L), 2)
  cl <- c(7, 7)
  nc <- integer(2)
  raw_lloyd(x, c(0, 10), centers, cl, nc)
  expect_identical(centers, matrix(c(1L, 9L), 2))
  expect_identical(cl, c(7, 7))
  expect_identical(nc, c(1L, 1L))
})

test_that("a pass matches the plain R loops bit for bit", {
  for (i in seq_len(nrow(block_cases))) {
    cs <- block_cases[i, ]
    set.seed(cs$seed)
    x <- random_block(cs$n, cs$p, cs$kind)
    centers <- x[sample.int(cs$n, min(cs$k, cs$n), replace = FALSE), , drop = FALSE]
    # norms summed in another order (and in extended precision) are as
    # good as the pass's own
    norms <- if (cs$seed %% 3 == 0) sqrt(rowSums(x^2)) else oracle_norms(x)
    expect_identical(pass(x, centers, norms), oracle_lloyd(x, norms, centers),
                     info = paste("case", i))
  }
})

test_that("wide blocks and many centers match the plain R loops", {
  # k * p = 9000 is more center sums than the pass keeps on the stack, so
  # the update takes its second sweep; p = 200 is many column streams; both
  # n leave rows over after the vector tiles
  set.seed(99)
  for (shape in list(c(n = 301, p = 90, k = 100), c(n = 45, p = 200, k = 6))) {
    x <- random_block(shape[["n"]], shape[["p"]], "integer")
    centers <- x[sample.int(shape[["n"]], shape[["k"]]), , drop = FALSE]
    norms <- oracle_norms(x)
    expect_identical(pass(x, centers, norms), oracle_lloyd(x, norms, centers))
  }
})

test_that("lloyd_pass returns new objects and leaves its arguments alone", {
  x <- as.matrix(iris[1:20, 1:4])
  centers <- x[c(1, 11), ]
  before <- list(x, centers)
  res <- lloyd_pass(x, centers)
  expect_identical(list(x, centers), before)
  want <- oracle_lloyd(x, oracle_norms(x), centers)
  expect_identical(unname(res$centers), want$centers)
  expect_identical(colnames(res$centers), colnames(x))
  expect_identical(res[c("cluster", "size")], want[c("cluster", "size")])
  expect_error(lloyd_pass(x, centers[, 1:2]), "'centers' must have 4 columns")
  expect_error(lloyd_pass(x, centers, norms = 1:3), "'norms' must be")
  expect_error(lloyd_pass(x, centers[0, ]), "at least one row")
})

test_that("the norm bound never skips the nearest center", {
  # the reported case: squared distances 1.4080116024 and 1.4080115884
  x <- rbind(c(100000001.27814656, 100000001.27814656))
  centers <- rbind(c(100000002.46474321, 100000001.27814656),
                   c(100000002.1171971, 100000002.1171971))
  expect_identical(lloyd_pass(x, centers)$cluster, 2L)
  # near ties at norms of 1e6 .. 1e12, against the plain argmin
  set.seed(13)
  for (p in c(1, 2, 3, 5, 8, 17, 33, 64)) for (r in 1:10) {
    d <- near_tie_data(p)
    want <- oracle_lloyd(d$x, NULL, d$centers)
    expect_identical(lloyd_pass(d$x, d$centers)[c("cluster", "size")],
                     want[c("cluster", "size")], info = paste(p, r))
  }
})

test_that("ALTREP objects in written places are refused before any write", {
  x <- matrix(c(0, 10, 0, 10), 2)
  norms <- oracle_norms(x)
  # a wrapper (sort() keeps "sorted, no NA" beside the values) as centers
  wrapped <- sort(c(9, 1))
  dim(wrapped) <- c(1, 2)
  cases <- list(
    list(centers = wrapped, cl = integer(2), nc = integer(1), arg = "centers"),
    list(centers = matrix(c(1, 9, 1, 9), 2), cl = 1:2, nc = integer(2),
         arg = "cl"),
    list(centers = matrix(c(1, 9, 1, 9), 2), cl = integer(2), nc = 3:4,
         arg = "nc")
  )
  for (cs in cases) {
    before <- lapply(cs[1:3], function(v) v + 0L)
    expect_error(raw_lloyd(x, norms, cs$centers, cs$cl, cs$nc),
                 paste0("^", cs$arg, " is an ALTREP object"), info = cs$arg)
    for (a in c("centers", "cl", "nc")) {
      expect_identical(cs[[a]] + 0L, before[[a]], info = a)
      expect_identical(sum(cs[[a]]), sum(before[[a]]), info = a)
      expect_identical(sort(cs[[a]]), sort(before[[a]]), info = a)
    }
  }
  # the fixed checks come first
  expect_error(raw_lloyd(x, norms, matrix(1, 1, 2), 1:3, integer(1)),
               "^wrong dimention of cl$")
  # plain vectors are written as before
  cl <- integer(2)
  raw_lloyd(x, norms, matrix(c(1, 9, 1, 9), 2), cl, integer(2))
  expect_identical(cl, 1:2)
})
