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

# What the two readers once disagreed on: every case reads the same
# numbers, or stops with the same text, with either reader.
test_that("both readers read the same numbers and give the same errors", {
  dir <- new_dir()
  p <- function(f) file.path(dir, f)
  lines <- function(...) charToRaw(paste0(c(...), "\n", collapse = ""))
  ab <- function(a, b) cbind(a = a, b = b)
  cases <- list(
    quoted = list(lines("a,b", "\"1\",2", "\"3.5\",4"), ab(c(1, 3.5), c(2, 4))),
    hex = list(lines("a,b", "1,2", "0x1A,3"), ab(c(1, 26), c(2, 3))),
    int64 = list(lines("a,b", "1,2", "9223372036854775807,3"), ab(c(1, 2^63), c(2, 3))),
    header_only = list(lines("a,b"), ab(numeric(0), numeric(0))),
    header_blank = list(lines("a,b", "", ""), ab(numeric(0), numeric(0))),
    na_name = list(lines("a,NA", "1,2", "3,4"), cbind(a = c(1, 3), "NA" = c(2, 4))),
    cr_only = list(charToRaw("a,b\r1,2\r3,4\r"), ab(c(1, 3), c(2, 4))),
    crlf = list(charToRaw("a,b\r\n1,2\r\n3,4\r\n"), ab(c(1, 3), c(2, 4))),
    latin1 = list(c(charToRaw("x"), as.raw(0xe9), lines(",b", "1,2", "3,4")), NULL),
    text_id = list(lines("id,b", "1,2", "a,4"), "text_id.csv', line 3: 'a' is not a number in column id$"),
    quoted_text = list(lines("a,b", "1,2", "\"x\",4"), "line 3: 'x' is not a number in column a$"),
    huge = list(lines("a,b", "1,2", "3,4", "1e400,4"), "line 4: '1e400' is not finite in column a$"),
    hex_late = list(lines("a,b", "1,2", "0x1,3", "z,4"), "line 4: 'z' is not a number in column a$"),
    blank = list(lines("a,b", "1,2", "", "6,7"), "blank.csv', line 3: 0 fields, the header has 2$"),
    wide = list(lines("a,b", "1,2", "3,4,5"), "wide.csv', line 3: 3 fields, the header has 2$"))
  for (nm in names(cases)) writeBin(cases[[nm]][[1]], p(paste0(nm, ".csv")))
  seen <- list()
  with_readers(function(r) {
    for (nm in names(cases)) {
      want <- cases[[nm]][[2]]
      got <- tryCatch(blockmeans:::read_source(blockmeans:::as_sources(p(paste0(nm, ".csv")))[[1]]),
                      error = conditionMessage)
      if (is.character(want)) expect_match(got, want, info = paste(r, nm))
      else if (is.null(want)) expect_identical(unname(got), cbind(c(1, 3), c(2, 4)), info = paste(r, nm))
      else expect_identical(got, want, info = paste(r, nm))
      seen[[nm]][[r]] <<- got
    }
  })
  for (nm in names(seen)) expect_identical(seen[[nm]][[1]], seen[[nm]][[length(seen[[nm]])]], info = nm)
  # a header alone is a block of no rows
  expect_error(blockmeans(p("header_only.csv"), 1), "'x' has no rows")
  # write.csv2's files: a decimal comma, semicolons
  write.csv2(iris[1:4], p("comma.csv"), row.names = FALSE)
  with_readers(function(r) {
    src <- blockmeans:::as_sources(block_files(p("comma.csv"), dec = ","))[[1]]
    expect_identical(blockmeans:::read_source(src), iris4, info = r)
    src <- blockmeans:::as_sources(block_files(p("comma.csv"), sep = ";", dec = ","))[[1]]
    expect_identical(blockmeans:::read_source(src), iris4, info = r)
    expect_error(blockmeans(p("comma.csv"), 1), "line 2: '5,1' is not a number in column Sepal.Length")
  })
  expect_error(block_files(p("comma.csv"), sep = ",", dec = ","), "'dec' must be a single character other than")
  expect_error(blockmeans(block_files(p("hex.csv"), dec = ","), 1), "the decimal mark 'dec' is the delimiter ','; give 'sep'")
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

# A descriptor's fields are checked before anything is allocated from them
# (ncol = 1e9 once took 8 GB before the read found the file short).
test_that("a descriptor's fields are checked, naming the descriptor", {
  dir <- new_dir()
  desc <- file.path(dir, "m.desc")
  writeBin(as.double(1:12), file.path(dir, "m.bin"))
  fields <- list(totalRows = "6L", totalCols = "2L", rowOffset = "c(0, 6)",
                 colOffset = "c(0, 2)", nrow = "6", ncol = "2", type = '"double"',
                 separated = "FALSE", colNames = 'c("a", "b")')
  write_desc <- function(...) {
    f <- utils::modifyList(fields, list(...))
    writeLines(paste0('new("big.matrix.descriptor", description = list(sharedType = "FileBacked", ',
                      'filename = "m.bin", ', paste(names(f), f, sep = " = ", collapse = ", "),
                      "))"), desc)
  }
  write_desc()
  expect_identical(blockmeans(desc, matrix(c(1, 6, 7, 12), 2))$size, c(3L, 3L))
  cases <- list(
    list(ncol = "1e9", totalCols = "1e9", "shorter than its descriptor says"),
    list(nrow = "3e9", totalRows = "3e9", "3000000000 rows and 2 columns; blockmeans reads at most"),
    list(nrow = "-4", "'nrow' is not a whole number of at least 0"),
    list(nrow = '"6"', "'nrow' is not a whole number"),
    list(nrow = "6.5", "'nrow' is not a whole number"),
    list(colOffset = "c(-100, 2)", "'colOffset' is not two whole numbers"),
    list(colOffset = "c(1, 2)", "its columns run past 'totalCols'"),
    list(rowOffset = "c(3, 6)", "its rows run past 'totalRows'"),
    list(type = '"complex"', "'type' is not a big.matrix type"),
    list(separated = "NA", "'separated' is not TRUE or FALSE"),
    list(colNames = '"a"', "'colNames' are not one name per column"),
    list(totalRows = "7L", rowOffset = "c(1, 6)", "shorter than its descriptor says"))
  for (case in cases) {
    do.call(write_desc, case[-length(case)])
    expect_error(blockmeans(desc, 1), paste0("m.desc.*", case[[length(case)]]),
                 info = paste(names(case)[-length(case)], collapse = " "))
  }
  # read from the offsets: rows 2-5 of the columns 1-2 of a 7 x 2 matrix
  writeBin(as.double(1:14), file.path(dir, "m.bin"))
  write_desc(totalRows = "7L", rowOffset = "c(1, 4)", nrow = "4")
  expect_identical(blockmeans:::read_source(blockmeans:::as_sources(desc, 4)[[1]]),
                   cbind(a = c(2, 3, 4, 5), b = c(9, 10, 11, 12)))
})

test_that("columns are chosen by name; predict() and plot() match them by name", {
  set.seed(1)
  fit <- blockmeans(iris[1:4], 3)
  set.seed(1)
  expect_identical(blockmeans(iris, 3, columns = names(iris)[1:4]), fit)
  set.seed(1)
  expect_identical(suppressWarnings(elbow(iris, 2:3, columns = names(iris)[1:4])),
                   {set.seed(1); suppressWarnings(elbow(iris[1:4], 2:3))})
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
               "x.desc': the backing file '.*x.bin' is shorter")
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
  # (a CSV is parsed once into the spill, whose own check test-stream.R
  # tests; a same-size rewrite with its time put back is caught where a
  # file is read again, for a lost worker: test-workers.R)
  # a big.matrix block whose values change, its file's size and time kept
  skip_if_not_installed("bigmemory")
  bm <- bigmemory::filebacked.big.matrix(8, 2, type = "double", backingfile = "m.bin",
                                         descriptorfile = "m.desc", backingpath = dir)
  values <- c(1, 2, 3, 4, 11, 12, 13, 14, 1, 2, 3, 4, 11, 12, 13, 14)
  centers <- matrix(c(2, 12, 2, 12), 2)
  # one value; the signs of two values an even number of words apart (their
  # plain 64-bit sums do not change)
  changes <- list(function() bm[6, 2] <- 12.5,
                  function() bm[c(5, 7), 1] <- -bm[c(5, 7), 1])
  for (i in seq_along(changes)) {
    bm[, ] <- values
    bigmemory::flush(bm)
    store <- blockmeans:::make_store(file.path(dir, "m.desc"), NULL, block_rows = 4,
                                     resident = FALSE, threads = 2L)
    expect_length(store$pass(centers), 2L)
    was <- file.mtime(file.path(dir, "m.bin"))
    changes[[i]]()
    bigmemory::flush(bm)
    Sys.setFileTime(file.path(dir, "m.bin"), was)
    expect_error(store$pass(centers), "m.desc \\(rows 5-8\\)' changed while the fit was reading it",
                 info = i)
    store$close()
  }
})

test_that("labels can be written beside the data or to a folder instead of returned", {
  dir <- new_dir()
  set.seed(7)
  parts <- lapply(c(60, 25, 80), function(n) matrix(rnorm(n * 2), n) + sample(0:2, 1) * 4)
  f <- file.path(dir, sprintf("b%d.rds", 1:3))
  for (i in 1:3) saveRDS(parts[[i]], f[i])
  want <- fit_of(f, 3)
  read_labels <- function(files) {
    expect_identical(unique(vapply(files, function(f) readLines(f, 1), "")),
                     "# blockmeans cluster labels, one per row")
    unlist(lapply(files, function(f) read.table(f)$V1))
  }

  beside <- fit_of(f, 3, labels_to = TRUE)
  expect_identical(beside$label_files, paste0(f, ".labels"))
  expect_null(beside$cluster)
  expect_identical(read_labels(beside$label_files), want$cluster)
  expect_identical(beside[setdiff(names(want), "cluster")], want[setdiff(names(want), "cluster")])
  expect_identical(summary(beside)$n, 165L)
  # plot() reads the labels from their files, as it reads the data
  grDevices::pdf(NULL)
  drawn <- tryCatch(plot(beside, f), finally = grDevices::dev.off())
  expect_identical(drawn$rows, seq_len(165))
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
  # our own label files are written over, a fit later
  expect_identical(read_labels(fit_of(f, 3, labels_to = TRUE)$label_files), want$cluster)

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

# No label file replaces an input, another block's labels, the target of a
# symbolic link or a file that is not one of ours; a reader's path that is
# no file (a query) has no place beside it.
test_that("labels_to never writes over data", {
  dir <- new_dir()
  p <- function(f) file.path(dir, f)
  write.csv(data.frame(a = c(1, 2, 8, 9)), p("x.csv"), row.names = FALSE)
  file.copy(p("x.csv"), p("y.csv"))
  writeLines("precious", p("elsewhere"))
  file.symlink(p("elsewhere"), p("y.csv.labels"))
  file.copy(p("x.csv"), p("z.csv"))
  writeLines("mine", p("z.csv.labels"))
  read_rows <- function(path) as.matrix(utils::read.csv(path))
  cases <- list(
    list(block_files(p(c("x.csv", "x.csv.labels")), reader = read_rows),
         "labels of '.*x.csv' would be written over the input '.*x.csv.labels'"),
    list(p(c("x.csv", "x.csv")), "labels of two blocks would be written to '.*x.csv.labels'"),
    list(c(p("x.csv"), file.path(dir, ".", "x.csv")), "labels of two blocks would be written to"),
    list(p("y.csv"), "would replace the symbolic link '.*y.csv.labels'"),
    list(p("z.csv"), "would replace the file, which holds no labels of blockmeans, '.*z.csv.labels'"),
    list(block_files("SELECT * FROM t", reader = function(q) matrix(1:4, 4)),
         "'SELECT \\* FROM t' is no file; give a directory"))
  file.copy(p("x.csv"), p("x.csv.labels"))
  for (case in cases) {
    expect_error(blockmeans(case[[1]], 1, labels_to = TRUE), case[[2]])
  }
  expect_identical(readLines(p("elsewhere")), "precious")
  expect_identical(readLines(p("z.csv.labels")), "mine")
  expect_identical(read_rows(p("x.csv.labels")), read_rows(p("x.csv")))
  expect_false(file.exists("SELECT * FROM t.labels"))
  # a symbolic link planted during the fit is seen when the labels are written
  unlink(p("x.csv.labels"))
  f <- blockmeans(p("x.csv"), 2, labels_to = TRUE)$label_files
  unlink(f)
  file.symlink(p("elsewhere"), f)
  expect_error(blockmeans:::write_block_labels(blockmeans:::as_sources(p("x.csv")), list(1:4), TRUE),
               "would replace the symbolic link")
  expect_identical(readLines(p("elsewhere")), "precious")
  # in a directory the files are numbered by block: the same file twice is fine
  out <- p("out")
  dir.create(out)
  files <- blockmeans(p(c("x.csv", "x.csv")), 2, labels_to = out)$label_files
  expect_identical(basename(files), c("00001-x.csv.labels", "00002-x.csv.labels"))
})

# integer64 values (bit64: 64-bit integers in the bits of doubles), made
# here from their two 32-bit words so that bit64 need not be installed
int64_of <- function(lo, hi = 0L) {
  words <- as.vector(rbind(as.integer(lo), as.integer(hi)))
  if (.Platform$endian == "big") words <- as.vector(rbind(as.integer(hi), as.integer(lo)))
  structure(readBin(writeBin(words, raw()), "double", n = length(lo)), class = "integer64")
}

test_that("classed columns: integer64 exactly or not at all, ts as stats takes it", {
  df <- data.frame(a = c(1.5, 2, 7, 9))
  df$b <- int64_of(c(3L, -5L, 0L, 2L), c(0L, -1L, 1L, 0L))
  m <- cbind(a = df$a, b = c(3, -4294967296 + 2^32 - 5, 2^32, 2))
  expect_identical(blockmeans:::as_block(df), m)
  set.seed(1)
  expect_identical(unclass(blockmeans(df, m[1:2, ])), unclass(blockmeans(m, m[1:2, ])))
  expect_identical(blockmeans:::as_block(int64_of(7:9)), matrix(c(7, 8, 9)))
  # 2^53 + 1 has no double; the missing value stays missing
  df$b <- int64_of(c(3L, 1L, 0L, 2L), c(0L, 2097152L, 0L, 0L))
  expect_error(blockmeans(df, 2), "'x' column b, row 2: an integer64 value that a double cannot hold")
  df$b <- int64_of(c(3L, 0L, 0L, 2L), c(0L, NA, 0L, 0L))
  expect_error(blockmeans(df, 2), "'x' has missing or infinite values in column b")
  if (requireNamespace("bit64", quietly = TRUE)) {
    v <- bit64::as.integer64(c(1, 5, 9, 2^40))
    expect_identical(blockmeans:::as_block(data.frame(v = v)), cbind(v = c(1, 5, 9, 2^40)))
    expect_error(blockmeans:::as_block(data.frame(v = v + bit64::as.integer64(2)^53)),
                 "'x' column v, row 1: an integer64")
  }
  # a ts: the plain matrix stats::kmeans() makes of it
  for (x in list(ts(c(1, 2, 10, 11, 3, 12)), EuStockMarkets[1:50, , drop = FALSE],
                 ts(matrix(c(1, 2, 10, 11, 3, 12), 3)))) {
    s <- as.matrix(x)[1:2, , drop = FALSE]
    expect_identical(unclass(blockmeans(x, s))[1:9],
                     unclass(stats::kmeans(x, s, algorithm = "Lloyd"))[1:9])
  }
  expect_error(blockmeans(iris[1:4], rbind(c(1, 2, 3, Inf), 1:4)), "'centers' has infinite values")
  expect_error(blockmeans(iris[1:4], rbind(c(1, 2, 3, NaN), 1:4)), "'centers' has missing values")
})

# The checksum of changed-file detection is XXH64: its published values for
# bytes, and for doubles those of their little-endian bytes.
test_that("the block checksum is XXH64", {
  ck <- blockmeans:::.native_checksum
  for (case in list(c("", "ef46db3751d8e999"), c("a", "d24ec4f1a98c6e5b"),
                    c("abc", "44bc2cf5ad770999"))) {
    expect_identical(ck(charToRaw(case[1])), case[2])
  }
  set.seed(1)
  for (n in c(0, 1, 3, 4, 5, 8, 4095, 4096, 4097, 20000)) {
    x <- rnorm(n)
    expect_identical(ck(x), ck(writeBin(x, raw(), endian = "little")), info = n)
  }
  x <- matrix(rnorm(100), 50)
  y <- x
  y[37] <- y[37] * (1 + 2^-52)
  expect_false(identical(ck(x), ck(y)))
})
