# Data in files: the formats, the row-names rule, bad input, columns by
# name and streaming. The oracle for a file is the same data in memory.

new_dir <- function(env = parent.frame()) {
  dir <- tempfile("src")
  dir.create(dir)
  withCallingHandlers(
    do.call(on.exit, list(substitute(unlink(dir, recursive = TRUE)), add = TRUE),
            envir = env))
  dir
}

fit_of <- function(x, centers = 3, ...) {
  set.seed(42)
  fit <- blockmeans(x, centers, nstart = 2, iter.max = 30, ...)
  fit$cluster <- unname(fit$cluster)
  fit
}

# each text reader in turn: data.table's, and read.table's
with_readers <- function(code) {
  readers <- c(fread = TRUE, table = FALSE)
  if (!requireNamespace("data.table", quietly = TRUE)) readers <- readers[2]
  for (r in names(readers)) {
    old <- options(blockmeans.fread = readers[[r]])
    on.exit(options(old), add = TRUE)
    code(r)
    options(old)
  }
}

iris4 <- as.matrix(iris[1:4])

# the rows plot() draws, without drawing them
plot_data <- function(fit, y) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(fit, y)$points
}

test_that("text files in any layout read as the same numbers, by both readers", {
  dir <- new_dir()
  p <- function(f) file.path(dir, f)
  df <- iris[1:4]
  write.csv(df, p("rownames.csv"))                        # "" first column, 1..n
  write.table(df, p("short.csv"), sep = ",")              # header one field short
  write.csv(df, p("plain.csv"), row.names = FALSE)
  write.table(df, p("tab.tsv"), sep = "\t", row.names = FALSE)
  write.table(df, p("semi.txt"), sep = ";", row.names = FALSE)
  write.table(df, p("space.txt"))                          # write.table's default
  con <- gzfile(p("zipped.csv.gz"), "w")
  write.csv(df, con, row.names = FALSE)
  close(con)
  writeLines(c(readLines(p("plain.csv")), "", ""), p("trailing.csv"))
  with_readers(function(r) {
    for (f in c("rownames.csv", "short.csv", "plain.csv", "tab.tsv", "semi.txt", "space.txt",
                "zipped.csv.gz", "trailing.csv")) {
      src <- blockmeans:::as_sources(p(f))[[1]]
      expect_identical(blockmeans:::read_source(src), iris4, info = paste(r, f))
    }
    # row names that are not 1..n are kept as row names, never as data
    write.csv(df[71:150, ], p("subset.csv"))
    x <- blockmeans:::read_source(blockmeans:::as_sources(p("subset.csv"))[[1]])
    expect_identical(unname(x), unname(iris4[71:150, ]), info = r)
    expect_identical(rownames(x), as.character(71:150), info = r)
  })
  # the fit write.csv's default file gives is the fit of the data
  expect_identical(fit_of(p("rownames.csv")), fit_of(iris4))
})

test_that("bad text files stop with the file and the line", {
  dir <- new_dir()
  p <- function(f) file.path(dir, f)
  cases <- list(
    list("value.csv", c("a,b", "1,2", "3,x", "5,6"), "value.csv', line 3: 'x' is not a number"),
    list("missing.csv", c("a,b", "1,2", "3,", "5,6"), "missing.csv', line 3: a missing value in column b"),
    list("na.csv", c("a,b", "1,NA"), "na.csv', line 2: a missing value in column b"),
    list("inf.csv", c("a,b", "1,2", "Inf,2"), "inf.csv', line 3: 'Inf' is not finite in column a"),
    list("long.csv", c("a,b", "1,2", "3,4", "5,6,7", "8,9"), "long.csv'.*line 4"),
    list("short.csv", c("a,b", "1,2", "3", "5,6"), "short.csv'.*line 3"),
    list("blank.csv", c("a,b", "1,2", "", "3,4"), "blank.csv', line 3"),
    list("empty.csv", character(0), "empty.csv', line 1: the header row is missing"),
    list("unnamed.csv", c("a,,b", "1,2,3"), "unnamed.csv', line 1: column 2 has no name"),
    # an unnamed first column that holds data, not row names
    list("fraction.csv", c("\"\",a", "0.5,1", "1.5,2"), "fraction.csv': the first column has no name but holds numbers"),
    list("repeated.csv", c("\"\",a", "r1,1", "r1,2"), "repeated.csv': the first column has no name but does not hold row names")
  )
  for (cs in cases) writeLines(cs[[2]], p(cs[[1]]))
  with_readers(function(r) {
    for (cs in cases) {
      expect_error(blockmeans(p(cs[[1]]), 1), cs[[3]], info = paste(r, cs[[1]]))
    }
  })
})

test_that("file names and file contents never run code or move paths", {
  dir <- new_dir()
  marker <- "blockmeans-ran"
  on.exit(unlink(marker), add = TRUE)
  # fread() would run a missing 'file' with a space as a shell command
  cmd <- file.path(dir, sprintf("touch %s; x.csv", marker))
  expect_error(blockmeans(cmd, 1), "does not exist")
  writeLines(c("a", "1", "2"), cmd)
  expect_identical(blockmeans(cmd, 1)$size, 2L)
  expect_false(file.exists(marker))
  # a big.matrix descriptor is R code that bigmemory would evaluate
  desc <- file.path(dir, "evil.desc")
  writeLines(sprintf(paste0('new("big.matrix.descriptor", description = list(',
                            'sharedType = {file.create("%s"); "FileBacked"}))'), marker), desc)
  expect_error(blockmeans(desc, 1), "not a big.matrix descriptor file: it holds code")
  writeLines(paste0('new("big.matrix.descriptor", description = list(sharedType = "FileBacked", ',
                    'filename = "../../etc/passwd", totalRows = 2L, totalCols = 1L, ',
                    'rowOffset = c(0, 2), colOffset = c(0, 1), nrow = 2, ncol = 1, ',
                    'type = "double", separated = FALSE))'), desc)
  expect_error(blockmeans(desc, 1), "the backing file must be a plain file name")
  expect_false(file.exists(marker) || file.exists(file.path(dir, marker)))
})

test_that("columns are chosen by name; predict() and plot() match them by name", {
  set.seed(1)
  fit <- blockmeans(iris[1:4], 3)
  set.seed(1)
  expect_identical(blockmeans(iris, 3, columns = names(iris)[1:4]), fit)
  set.seed(1)
  expect_identical(elbow(iris, 2:3, columns = names(iris)[1:4]),
                   {set.seed(1); elbow(iris[1:4], 2:3)})
  # the fitted columns are found among others and in any order
  expect_identical(predict(fit, iris), fit$cluster)
  expect_identical(predict(fit, iris[5:1]), fit$cluster)
  expect_identical(predict(fit, list(iris[1:50, 4:1], iris[51:150, ])), fit$cluster)
  # chosen columns stand for the fitted ones in order
  renamed <- setNames(iris[1:4], c("a", "b", "c", "d"))
  expect_identical(predict(fit, renamed, columns = c("a", "b", "c", "d")), fit$cluster)
  expect_error(predict(fit, renamed), "'newdata' has other column names")
  # data without names is taken by position
  expect_identical(predict(fit, unname(iris4)), fit$cluster)
  expect_identical(plot_data(fit, iris[5:1]), plot_data(fit, iris[1:4]))

  dir <- new_dir()
  f <- file.path(dir, c("a.csv", "b.csv"))
  ids <- data.frame(id = sprintf("row%03d", 1:150), iris[4:1], kind = iris$Species)
  write.csv(ids[1:70, ], f[1], row.names = FALSE)
  write.csv(ids[71:150, ], f[2], row.names = FALSE)
  expect_identical(fit_of(f, columns = names(iris)[1:4]),
                   fit_of(list(iris[1:70, 1:4], iris[71:150, 1:4])))
  expect_identical(predict(fit, f), fit$cluster)
  # files without the fitted names are taken by position
  g <- file.path(dir, "c.csv")
  write.csv(setNames(iris[1:4], c("a", "b", "c", "d")), g, row.names = FALSE)
  expect_identical(predict(fit, g, columns = c("a", "b", "c", "d")), fit$cluster)
  expect_error(predict(fit, g), "'newdata' has other column names")
  expect_identical(plot_data(fit, f), plot_data(fit, iris[1:4]))

  errors <- list(
    list(quote(blockmeans(iris, 3, columns = c("Sepal.Length", "Nope"))), "'x' has no column 'Nope'"),
    list(quote(blockmeans(iris, 3, columns = "Species")), "'x' has non-numeric columns: Species"),
    list(quote(blockmeans(iris4, 3, columns = c("a", "a"))), "'columns' must be NULL or distinct"),
    list(quote(blockmeans(unname(iris4), 3, columns = "a")), "'x' has no column names"),
    list(quote(blockmeans(f, 3)), "a.csv', line 2: 'row001' is not a number in column id"),
    list(quote(blockmeans(f, 3, columns = c("id", "Sepal.Width"))), "a.csv', line 2: 'row001' is not a number"),
    list(quote(blockmeans(f, 3, columns = "Nope")), "a.csv' has no column 'Nope'")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))
})

test_that("one column rule for lists, .rds and .csv files and predict()", {
  # blocks of two columns; where two blocks both have names they must be the
  # same, a block without names goes beside named ones (the data takes the
  # first named block's names)
  set.seed(2)
  m <- function(nm = NULL, p = 2) {
    matrix(round(8 * rnorm(12 * p)) / 8, 12, p, dimnames = list(NULL, nm))
  }
  ab <- c("a", "b")
  cases <- list(
    list("same names", list(m(ab), m(ab)), names = ab),
    list("unnamed first", list(m(), m(ab), m()), names = ab),
    list("unnamed after", list(m(ab), m()), names = ab),
    list("no names", list(m(), m()), names = NULL),
    list("other names", list(m(ab), m(c("c", "d"))), error = "block.?2.* has other column names than .*block.?1"),
    list("swapped names", list(m(ab), m(rev(ab))), error = "other column names"),
    list("names past an unnamed block", list(m(), m(ab), m(c("a", "c"))),
         error = "block.?3.* has other column names than .*block.?2"),
    list("fewer columns", list(m(ab), m("a", 1)), error = "block.?2.* has 1 columns, .*block.?1.* has 2"),
    list("fewer, unnamed", list(m(), m(p = 1)), error = "has 1 columns"),
    list("more columns", list(m(ab), m(c(ab, "c"), 3)), error = "has 3 columns")
  )
  centers <- matrix(c(-1, 1, -1, 1), 2)
  fit <- blockmeans(do.call(rbind, lapply(cases[[4]][[2]], unname)), centers)
  dir <- new_dir()
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    blocks <- cs[[2]]
    sub <- file.path(dir, i)
    dir.create(sub)
    rds <- file.path(sub, sprintf("block%d.rds", seq_along(blocks)))
    for (b in seq_along(blocks)) saveRDS(blocks[[b]], rds[b])
    routes <- list(
      list = function() blockmeans(blocks, centers),
      rds = function() blockmeans(rds, centers),
      streamed = function() blockmeans(rds, centers, resident = FALSE),
      predict = function() predict(fit, blocks),
      predict_rds = function() predict(fit, rds))
    # text files always have names
    if (all(!vapply(blocks, function(b) is.null(colnames(b)), NA))) {
      csv <- file.path(sub, sprintf("block%d.csv", seq_along(blocks)))
      for (b in seq_along(blocks)) write.csv(blocks[[b]], csv[b], row.names = FALSE)
      routes$csv <- function() blockmeans(csv, centers)
      routes$predict_csv <- function() predict(fit, csv)
    }
    for (r in names(routes)) {
      info <- paste(cs[[1]], r)
      if (!is.null(cs$error)) {
        expect_error(routes[[r]](), cs$error, info = info)
      } else if (startsWith(r, "predict")) {
        expect_identical(routes[[r]](), predict(fit, do.call(rbind, lapply(blocks, unname))),
                         info = info)
      } else {
        expect_identical(colnames(routes[[r]]()$centers), cs$names, info = info)
      }
    }
  }
  # against the fit: names where the data has them, in a list as in a matrix
  named <- blockmeans(rbind(m(ab), m(ab)), centers)
  for (x in list(m(c("c", "d")), list(m(), m(c("c", "d"))), list(m(c("c", "d")), m()))) {
    expect_error(predict(named, x), "'newdata' has other column names than the data the model was fitted on")
  }
  expect_error(predict(named, m(p = 3)), "'newdata' has 3 columns, the data the model was fitted on has 2")
  expect_error(predict(named, list(m(ab), m(rev(ab)), m(c("c", "d")))),
               "block 3 of 'newdata' has other column names than block 1")
  # the fitted names are found in any order, beside a block without names
  y <- list(m(), m(ab), m(rev(ab)))
  expect_identical(predict(named, y), predict(named, rbind(y[[1]], y[[2]], y[[3]][, ab])))
})

test_that("Parquet, big.matrix, directories and reader functions give the fit of the same blocks", {
  dir <- new_dir()
  set.seed(3)
  # eighths: the numbers survive a round trip through text
  x <- round(8 * matrix(rnorm(600 * 3), 600, dimnames = list(NULL, c("u", "v", "w")))) / 8
  x[1:300, ] <- x[1:300, ] + 4
  parts <- list(x[1:250, ], x[251:400, ], x[401:600, ])
  oracle <- fit_of(parts, 4)
  # a directory: its data files in name order, whatever else it holds
  sub <- file.path(dir, "d")
  dir.create(sub)
  saveRDS(parts[[3]], file.path(sub, "c.rds"))
  write.csv(parts[[1]], file.path(sub, "A.csv"), row.names = FALSE)
  write.csv(parts[[2]], file.path(sub, "B.csv"), row.names = FALSE)
  writeLines("not data", file.path(sub, "notes.md"))
  expect_identical(fit_of(sub, 4), oracle)
  # a reader function for anything else
  rd <- file.path(dir, sprintf("p%d.bin", 1:3))
  for (i in 1:3) writeBin(as.vector(parts[[i]]), rd[i])
  read_bin <- function(path) {
    v <- readBin(path, "double", file.size(path) / 8)
    matrix(v, ncol = 3, dimnames = list(NULL, c("u", "v", "w")))
  }
  expect_identical(fit_of(block_files(rd, reader = read_bin), 4), oracle)
  expect_error(blockmeans(block_files(rd, reader = function(p) "text"), 2),
               "the reader returned character for '.*p1.bin', not a matrix")

  skip_if_not_installed("nanoparquet")
  pq <- file.path(dir, sprintf("p%d.parquet", 1:3))
  for (i in 1:3) nanoparquet::write_parquet(as.data.frame(parts[[i]]), pq[i])
  expect_identical(fit_of(pq, 4), oracle)
  # row numbers are no row names: the labels have no names, as in memory
  expect_null(names(blockmeans(pq, oracle$centers)$cluster))
  expect_identical(fit_of(pq, 4, workers = 2), oracle)

  skip_if_not_installed("bigmemory")
  bm <- bigmemory::filebacked.big.matrix(
    600, 3, type = "double", backingfile = "x.bin", descriptorfile = "x.desc",
    backingpath = dir, dimnames = list(NULL, c("u", "v", "w")))
  bm[, ] <- x
  desc <- file.path(dir, "x.desc")
  ranges <- list(x[1:200, ], x[201:400, ], x[401:600, ])
  want <- fit_of(ranges, 4)
  expect_identical(fit_of(desc, 4, block_rows = 200), want)
  expect_identical(fit_of(bm, 4, block_rows = 200), want)
  expect_identical(fit_of(desc, 4, block_rows = 200, workers = 2), want)
  expect_identical(fit_of(bm, 4, block_rows = 200, workers = 2, resident = FALSE), want)
  expect_identical(predict(want, bm), want$cluster)
  # in shared memory, of integers: attached, not read from a file
  x8 <- x * 8
  storage.mode(x8) <- "integer"
  shared <- bigmemory::as.big.matrix(x8, type = "integer", shared = TRUE)
  expect_identical(fit_of(shared, 4, block_rows = 200),
                   fit_of(lapply(ranges, `*`, 8), 4))
  # a backing file cut short
  writeBin(readBin(file.path(dir, "x.bin"), "raw", 8 * 1000), file.path(dir, "x.bin"))
  expect_error(blockmeans(desc, 2, block_rows = 200),
               "x.desc \\(rows 1-200\\)': the backing file '.*x.bin' is shorter")
})

test_that("bad files of every format stop with the file named", {
  dir <- new_dir()
  p <- function(f) file.path(dir, f)
  x <- matrix(as.double(1:20), 10, dimnames = list(NULL, c("a", "b")))
  saveRDS(x, p("good.rds"))
  write.csv(x, p("good.csv"), row.names = FALSE)
  raw <- readBin(p("good.rds"), "raw", 1e4)
  writeBin(raw[1:(length(raw) %/% 2)], p("cut.rds"))
  write.csv(x[, 2:1], p("swapped.csv"), row.names = FALSE)
  write.csv(cbind(x, c = 1), p("wider.csv"), row.names = FALSE)
  cases <- list(
    list("absent.csv", "absent.csv' does not exist"),
    list("cut.rds", "cannot read block file '.*cut.rds'"),
    list("swapped.csv", "swapped.csv' has other column names than '.*good.rds'"),
    list("wider.csv", "wider.csv' has 3 columns, '.*good.rds' has 2")
  )
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    nanoparquet::write_parquet(as.data.frame(x), p("good.parquet"))
    raw <- readBin(p("good.parquet"), "raw", 1e5)
    writeBin(raw[1:(length(raw) - 30)], p("cut.parquet"))
    bad <- raw
    bad[20:60] <- as.raw(0)
    writeBin(bad, p("corrupt.parquet"))
    nanoparquet::write_parquet(data.frame(a = 1:2, b = c("x", "y")), p("text.parquet"))
    cases <- c(cases, list(
      list("cut.parquet", "cannot read block file '.*cut.parquet'"),
      list("corrupt.parquet", "cannot read block file '.*corrupt.parquet'"),
      list("text.parquet", "text.parquet' has non-numeric columns: b")))
  }
  for (cs in cases) {
    files <- c(p("good.rds"), p(cs[[1]]))
    expect_error(blockmeans(files, 2), cs[[2]], info = cs[[1]])
    expect_error(blockmeans(files, 2, resident = FALSE), cs[[2]], info = cs[[1]])
  }
  expect_error(blockmeans(x, 2, resident = FALSE), "'x' is already in memory")
  expect_error(blockmeans(p("good.csv"), 2, resident = NA), "'resident' must be TRUE or FALSE")
})

test_that("streaming gives the resident fit bit for bit, and stops when a file changes", {
  dir <- new_dir()
  set.seed(5)
  parts <- lapply(c(90, 40, 130, 11), function(n) matrix(rnorm(n * 4), n) + sample(0:3, 1) * 3)
  f <- file.path(dir, sprintf("b%d.rds", seq_along(parts)))
  for (i in seq_along(parts)) saveRDS(parts[[i]], f[i])
  for (init in c("k-means++", "random", "k-means||")) {
    resident <- fit_of(f, 4, init = init)
    expect_identical(fit_of(f, 4, init = init, resident = FALSE), resident, info = init)
    expect_identical(fit_of(f, 4, init = init, resident = FALSE, workers = 2),
                     resident, info = init)
  }
  expect_identical(predict(resident, f), resident$cluster)

  # a reader that rewrites the first file once the fit has read them all
  reads <- 0
  touchy <- function(path) {
    reads <<- reads + 1
    if (reads == length(f)) Sys.setFileTime(f[1], Sys.time() + 3600)
    readRDS(path)
  }
  expect_error(blockmeans(block_files(f, reader = touchy), 3, resident = FALSE),
               "b[0-9].rds' changed while the fit was reading it")
})

test_that("labels can be written beside the data or to a folder instead of returned", {
  dir <- new_dir()
  set.seed(7)
  parts <- lapply(c(60, 25, 80), function(n) matrix(rnorm(n * 2), n) + sample(0:2, 1) * 4)
  f <- file.path(dir, sprintf("b%d.rds", 1:3))
  for (i in 1:3) saveRDS(parts[[i]], f[i])
  want <- fit_of(f, 3)
  read_labels <- function(files) unlist(lapply(files, function(p) as.integer(readLines(p))))

  beside <- fit_of(f, 3, labels_to = TRUE)
  expect_identical(beside$label_files, paste0(f, ".labels"))
  expect_null(beside$cluster)
  expect_identical(read_labels(beside$label_files), want$cluster)
  expect_identical(beside[setdiff(names(want), "cluster")], want[setdiff(names(want), "cluster")])
  expect_identical(summary(beside)$n, 165L)
  expect_error(plot(beside, f), "the labels of this fit are in files")
  # a directory of blocks ignores the label files written into it
  expect_identical(fit_of(dir, 3), want)

  out <- file.path(dir, "labels")
  dir.create(out)
  streamed <- fit_of(f, 3, labels_to = out, workers = 2, resident = FALSE)
  expect_identical(basename(streamed$label_files),
                   sprintf("%05d-b%d.rds.labels", 1:3, 1:3))
  expect_identical(read_labels(streamed$label_files), want$cluster)

  errors <- list(
    list(quote(blockmeans(parts[[1]], 2, labels_to = TRUE)), "'x' is in memory"),
    list(quote(blockmeans(f, 2, labels_to = file.path(dir, "nowhere"))), "the directory '.*nowhere' does not exist"),
    list(quote(blockmeans(f, 2, labels_to = 1)), "'labels_to' must be NULL, TRUE")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], info = deparse(e[[1]]))

  skip_if_not_installed("bigmemory")
  x <- do.call(rbind, parts)
  shared <- bigmemory::as.big.matrix(x, shared = TRUE)
  ranges <- fit_of(list(x[1:100, ], x[101:165, ]), 3)
  bm <- fit_of(shared, 3, block_rows = 100, labels_to = out)
  expect_identical(basename(bm$label_files),
                   c("00001-bigmatrix.rows1-100.labels", "00002-bigmatrix.rows101-165.labels"))
  expect_identical(read_labels(bm$label_files), ranges$cluster)
  expect_error(blockmeans(shared, 2, labels_to = TRUE), "is no file; give a directory")
})
