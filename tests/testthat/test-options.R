# bm_option(): each option's default, and an error naming the option for a
# value that cannot be used.

test_that("options take their defaults and reject unusable values by name", {
  opt <- blockmeans:::bm_option
  names <- names(blockmeans:::bm_options)
  old <- options(setNames(vector("list", length(names)), names))
  on.exit(options(old))
  expect_identical(opt("blockmeans.prune"), TRUE)
  expect_identical(opt("blockmeans.worker_timeout"), 3600)
  expect_null(opt("blockmeans.worker_port"))
  expect_null(opt("blockmeans.isa"))
  expect_identical(opt("blockmeans.progress_bar"), interactive())
  good <- list(blockmeans.prune = FALSE, blockmeans.fork = FALSE,
               blockmeans.worker_timeout = 0.5, blockmeans.worker_port = 8000L,
               blockmeans.print_labels = Inf, blockmeans.threads = 3,
               blockmeans.isa = "auto")
  for (name in names(good)) {
    do.call(options, good[name])
    expect_identical(opt(name), good[[name]], info = name)
  }
  bad <- list(blockmeans.prune = NA, blockmeans.fork = "yes",
              blockmeans.fread = c(TRUE, FALSE),
              blockmeans.worker_timeout = 0, blockmeans.worker_timeout = "1",
              blockmeans.worker_port = 70000, blockmeans.worker_port = 1.5,
              blockmeans.print_labels = -1, blockmeans.threads = 0,
              blockmeans.threads = 1:2, blockmeans.isa = NA_character_)
  for (i in seq_along(bad)) {
    name <- names(bad)[i]
    do.call(options, bad[i])
    expect_error(opt(name), sprintf("the option '%s' must be", name), fixed = TRUE,
                 class = "blockmeans_bad_input", info = name)
  }
  expect_error(opt("blockmeans.nope"), "unknown option")
})
