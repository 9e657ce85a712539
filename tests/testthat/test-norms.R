test_that("calculate_norm writes into a double norms vector and returns it", {
  x <- matrix(c(3, 0, 4, 0), 2)
  norms <- c(0, 0)
  out <- raw_norm(x, norms)
  expect_identical(out, c(5, 0))
  expect_identical(norms, c(5, 0))
  # a second call starts from the stored values
  raw_norm(x, norms)
  expect_identical(norms, sqrt(c(5, 0) + c(25, 0)))
})

test_that("calculate_norm returns a converted copy of an integer norms", {
  norms <- c(0L, 0L)
  out <- raw_norm(matrix(c(3L, 0L, 4L, 0L), 2), norms)
  expect_identical(out, c(5, 0))
  expect_identical(norms, c(0L, 0L))
})

test_that("calculate_norm edge shapes and values", {
  cases <- list(
    list(x = matrix(numeric(0), 2, 0), norms = c(4, 9), want = c(2, 3)),
    list(x = matrix(numeric(0), 0, 3), norms = numeric(0), want = numeric(0)),
    list(x = matrix(c(1, Inf, 2, 1), 2), norms = c(0, 0), want = c(sqrt(5), Inf)),
    list(x = matrix(c(1, -Inf, 2, 1), 2), norms = c(0, 0), want = c(sqrt(5), Inf))
  )
  for (cs in cases) expect_identical(raw_norm(cs$x, cs$norms), cs$want)
  out <- raw_norm(matrix(c(NA, 1, Inf, 1, Inf, NaN), 3), numeric(3))
  expect_true(all(is.na(out[c(1, 3)])))
  expect_identical(out[2], Inf)
  # a negative starting value with no columns gives NaN, not an error
  expect_true(is.nan(suppressWarnings(raw_norm(matrix(0, 1, 0), -1))))
})

test_that("calculate_norm rejects bad arguments in order", {
  expect_error(raw_norm(matrix(1, 2, 2), c(0, 0, 0)), "^Wrong number of norms$")
  expect_error(raw_norm(c(1, 2), c(0, 0)), "^x must be a matrix$")
  expect_error(raw_norm(NULL, numeric(0)), "^x must be a matrix$")
  expect_error(raw_norm(matrix(1, 2, 2), new.env()), "coerce")
  # norms that R keeps as ALTREP objects (a compact sequence, also as the
  # converted copy of 0:1, and a wrapper) would hold stale metadata
  x <- matrix(c(3, 0, 4, 0), 2)
  for (norms in list(as.double(0:1), 0:1, sort(c(1, 0)))) {
    before <- norms + 0
    expect_error(raw_norm(x, norms), "^norms is an ALTREP object")
    expect_identical(norms + 0, before)
    expect_equal(sum(norms), sum(before))
  }
  expect_error(raw_norm(x, as.double(0:2)), "^Wrong number of norms$")
})

test_that("calculate_norm matches the plain R loops bit for bit", {
  for (i in seq_len(nrow(block_cases))) {
    cs <- block_cases[i, ]
    set.seed(cs$seed)
    x <- random_block(cs$n, cs$p, cs$kind)
    start <- runif(cs$n)
    expect_identical(raw_norm(x, start + 0), oracle_norms(x, start))
  }
})

test_that("row_norms returns a new vector and leaves its argument alone", {
  x <- matrix(c(3L, 0L, 4L, 0L), 2)
  before <- x
  expect_identical(row_norms(x), c(5, 0))
  expect_identical(x, before)
  expect_identical(row_norms(data.frame(a = c(3, 0), b = c(4, 0))), c(5, 0))
  # a vector is one column, as in blockmeans()
  expect_identical(row_norms(c(-3L, 4L)), c(3, 4))
  expect_error(row_norms(letters), "'x' must be a numeric matrix")
  expect_error(row_norms(data.frame(a = "z")), "non-numeric columns: a")
})
