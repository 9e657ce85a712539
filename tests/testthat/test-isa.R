# options(blockmeans.isa = ) forces a kernel path: every path this processor
# runs gives the bits of the others and of the plain loops.

isa_paths <- c("avx512", "avx2", "sse2", "neon", "scalar")

with_isa <- function(isa, code) {
  old <- options(blockmeans.isa = isa)
  on.exit(options(old))
  code
}

runs_isa <- function(isa) {
  tryCatch(with_isa(isa, {
    row_norms(matrix(1, 1, 1))
    TRUE
  }), error = function(e) FALSE)
}

test_that("every runnable kernel path gives the same bits", {
  set.seed(3)
  # a ragged tail of rows (not a multiple of 16), ties from repeated rows
  x <- rbind(matrix(round(rnorm(1203 * 7), 1), ncol = 7), matrix(0, 5, 7))
  c0 <- x[c(1, 2, 3, 4, 1200), ]
  runnable <- Filter(runs_isa, isa_paths)
  expect_true("scalar" %in% runnable)
  one <- function(isa) with_isa(isa, list(
    norms = row_norms(x),
    pass = lloyd_pass(x, c0),
    wss = within_ss(x, c0, rep_len(1:5, nrow(x))),
    fit = unclass(suppressWarnings(
      blockmeans(x, c0, iter.max = 20, threads = 3))),
    seeded = {
      set.seed(9)
      unclass(suppressWarnings(blockmeans(x, 6, nstart = 2, block_rows = 400)))
    }
  ))
  want <- one("auto")
  expect_identical(want$pass, oracle_lloyd(x, oracle_norms(x), c0))
  for (isa in runnable) expect_identical(one(isa), want, label = isa)
})

test_that("a path this processor cannot run, or a bad value, is an error", {
  expect_error(with_isa(3, row_norms(matrix(1))), "blockmeans.isa")
  expect_error(with_isa(c("avx2", "sse2"), row_norms(matrix(1))),
               "blockmeans.isa")
  expect_error(with_isa("nonesuch", row_norms(matrix(1))),
               "blockmeans.isa = \"nonesuch\".*cannot run")
  expect_identical(with_isa("auto", row_norms(matrix(3:4, 1))), 5)
})
