# The classes and fields of the conditions blockmeans signals, and the texts
# users read.

# a new empty directory
temp_dir <- function() {
  d <- tempfile("conditions")
  dir.create(d)
  normalizePath(d)
}

# the condition `expr` signals (an error, else the first warning)
condition_of <- function(expr) {
  tryCatch(withCallingHandlers(expr, warning = function(w) stop(w)),
           condition = function(c) c)
}

test_that("each cause has its class under the package's parent", {
  dir <- temp_dir()
  on.exit(unlink(dir, recursive = TRUE))
  bad_csv <- file.path(dir, "bad.csv")
  writeLines(c("a,b", "1,x", "2,y"), bad_csv)
  rds <- file.path(dir, "b.rds")
  saveRDS(matrix(c(1, 2, 8, 9), 4), rds)
  # a reader after which the file's time of change is not what it was
  touchy <- function(path) {
    m <- readRDS(path)
    Sys.setFileTime(path, Sys.time() + 3600 * (1 + stats::runif(1)))
    m
  }
  set.seed(1)
  cases <- list(
    list(quote(blockmeans(iris[1:4], centers = 0)), "blockmeans_bad_input", "error"),
    list(quote(blockmeans(iris[1:4], 3, iter.max = "a")), "blockmeans_bad_input", "error"),
    list(quote(blockmeans(matrix(1:3), centers = 5)), "blockmeans_too_many_centers", "error"),
    list(quote(blockmeans(matrix(c(1, 1, 1, 2)), centers = 3)),
         "blockmeans_too_many_centers", "error"),
    list(quote(blockmeans(block_files(bad_csv), 2)), "blockmeans_read_error", "error"),
    list(quote(blockmeans(block_files(rds, reader = function(p) stop("no disk")), 2)),
         "blockmeans_read_error", "error"),
    list(quote(blockmeans(block_files(rds, reader = touchy), 2, resident = FALSE)),
         "blockmeans_file_changed", "error"),
    list(quote(blockmeans(iris[1:4], 3, iter.max = 1)), "blockmeans_no_convergence", "warning"),
    list(quote(blockmeans(matrix(c(0, 0, 10, 10)), matrix(c(0, 5, 20)))),
         "blockmeans_empty_cluster", "warning")
  )
  for (case in cases) {
    cnd <- condition_of(eval(case[[1]]))
    what <- deparse(case[[1]])
    expect_s3_class(cnd, case[[2]])
    expect_identical(class(cnd),
                     c(case[[2]], paste0("blockmeans_", case[[3]]), case[[3]], "condition"),
                     info = what)
    expect_null(conditionCall(cnd))
  }
  cnd <- condition_of(eval(cases[[7]][[1]]))
  expect_identical(cnd$file, rds)
  cnd <- condition_of(eval(cases[[8]][[1]]))
  expect_identical(cnd$iter.max, 1L)
  cnd <- condition_of(eval(cases[[9]][[1]]))
  expect_identical(cnd$clusters, 3L)
})

test_that("elbow() keeps the class and fields, with the k in the message", {
  dir <- temp_dir()
  on.exit(unlink(dir, recursive = TRUE))
  rds <- file.path(dir, "b.rds")
  saveRDS(matrix(c(1, 2, 8, 9, 15, 16), 6), rds)
  # the file's time of change moves once the fit of the first k has begun
  # (at its trace message), so that a pass of that k finds it changed
  old <- options(blockmeans.progress_bar = FALSE)
  on.exit(options(old), add = TRUE)
  moved <- FALSE
  cnd <- condition_of(withCallingHandlers(
    elbow(rds, k = 1:2, nstart = 1, resident = FALSE, trace = 1),
    message = function(m) {
      if (!moved) Sys.setFileTime(rds, Sys.time() + 7200)
      moved <<- TRUE
      invokeRestart("muffleMessage")
    }))
  expect_s3_class(cnd, c("blockmeans_file_changed", "blockmeans_error"), exact = FALSE)
  expect_match(conditionMessage(cnd), "^k = [12]: block file '.*b.rds' changed")
  expect_identical(cnd$file, rds)

  set.seed(2)
  w <- condition_of(elbow(iris[1:4], k = 3, nstart = 1, iter.max = 1))
  expect_s3_class(w, "blockmeans_no_convergence")
  expect_s3_class(w, "blockmeans_warning")
  expect_identical(conditionMessage(w), "k = 3: did not converge in 1 iteration")
  expect_identical(w$iter.max, 1L)
})

test_that("a condition re-signalled after a trip between processes keeps its class", {
  resignal <- blockmeans:::resignal
  parts <- blockmeans:::condition_parts
  err <- condition_of(blockmeans:::file_changed("block file 'a' changed", "a"))
  trip <- unserialize(serialize(parts(err), NULL))
  got <- condition_of(resignal(trip, "worker 2: "))
  expect_identical(class(got), class(err))
  expect_identical(got$file, "a")
  expect_identical(conditionMessage(got), "worker 2: block file 'a' changed")
  # another package's error gains the parent class; a warning stays a warning
  got <- condition_of(resignal(simpleError("boom"), "k = 2: "))
  expect_identical(class(got), c("simpleError", "blockmeans_error", "error", "condition"))
  got <- condition_of(resignal(simpleWarning("hm")))
  expect_identical(class(got), c("simpleWarning", "blockmeans_warning", "warning", "condition"))
  expect_identical(condition_of(resignal(got)), got)
})

test_that("the texts of errors and warnings users read", {
  dir <- temp_dir()
  on.exit(unlink(dir, recursive = TRUE))
  expect_snapshot(error = TRUE, {
    blockmeans(iris[1:4], centers = 0)
    blockmeans(iris[1:4], 3, iter.max = 1.5)
    blockmeans(matrix(1:3), centers = 5)
    blockmeans(iris[1:4], 3, algorithm = "Hartigan-Wong")
    blockmeans(block_files(file.path(dir, "none.csv")), 2)
  }, transform = function(x) gsub(dir, "<dir>", x, fixed = TRUE))
  set.seed(1)
  expect_snapshot(elbow(iris[1:4], k = 2:3, nstart = 1, iter.max = 1))
})

test_that("a worker's error keeps its class and fields on the caller", {
  skip_on_os("windows")
  f <- tempfile(fileext = ".rds")
  saveRDS(matrix(c(1, 2, 3, 4, 10, 11, 12, 13), 4), f)
  reader <- function(path) stop(structure(
    class = c("my_read_problem", "error", "condition"),
    list(message = "cannot read it", call = NULL, where = path)))
  e <- tryCatch(blockmeans(block_files(f, reader = reader), 2, workers = 1),
                error = identity)
  # read on the worker: a read error there, named for the worker, here
  expect_identical(class(e), c("blockmeans_read_error", "blockmeans_error",
                               "error", "condition"))
  expect_match(conditionMessage(e), "^worker 1 \\(.*cannot read block file .*: cannot read it$")
})
