# Block sources: where the rows of a block come from.
#
# A source is a small list that can be sent to a worker and read there:
#   kind     a name in source_kinds (csv, rds, parquet, bigmatrix, reader)
#   path     the file (or the big.matrix descriptor file)
#   label    names the block in errors
#   columns  the chosen column names, or NULL for all columns
#   strict   FALSE: a block without column names is taken as it is
#            (predict() and plot() match by name only when there are names)
#   stream   TRUE when the block is read again in every pass
# and what its kind needs (sep, reader, a big.matrix descriptor, rows).
# read_source() reads it as a checked double matrix, in whatever process it
# runs; every error names the block.
#
# A new format is one entry in source_kinds: the package it needs, a pattern
# for its file names and a function reading a source as a matrix or data
# frame (selecting the columns itself when that is cheaper).

#' @importFrom utils read.table count.fields
NULL

source_kinds <- list(
  csv = list(package = NULL, files = "[.](csv|tsv|tab|txt)([.]gz)?$",
             read = function(src) read_csv_source(src)),
  rds = list(package = NULL, files = "[.]rds$",
             read = function(src) read_rds_source(src)),
  parquet = list(package = "nanoparquet", files = "[.]parquet$",
                 read = function(src) read_parquet_source(src)),
  bigmatrix = list(package = NULL, files = "[.]desc$",
                   read = function(src) read_bigmatrix_source(src)),
  reader = list(package = NULL, files = NULL,
                read = function(src) src$reader(src$path))
)

#' Block files and how to read them
#'
#' Describes data kept in files, for [blockmeans()], [predict.blockmeans()],
#' [elbow()] and [plot.blockmeans()]. Each file is one block of rows. A
#' plain character vector of paths is read as `block_files(paths)`.
#'
#' Formats, by file name (case is ignored):
#' * `.csv`, `.tsv`, `.tab`, `.txt`, each also gzipped (`.gz`): text with a
#'   header row; the delimiter is taken from the header (comma, tab,
#'   semicolon or bar, else a space) unless `sep` is given. Read with
#'   `data.table::fread()` when data.table is installed, else with
#'   [utils::read.table()]; the result and the errors are the same. A value
#'   is a number when [as.numeric()] reads it (also quoted, or in hex); a
#'   file of a header alone has no rows. An unnamed first column
#'   (as [utils::write.csv()] writes by default) or a header one field
#'   shorter than the rows holds row names: it is never taken as data. Its
#'   values must be unique whole numbers or text; `1..n` gives no row
#'   names. A value that is not a number, a missing value or a row with the
#'   wrong number of fields stops with an error naming the file and the line.
#' * `.rds`: a numeric matrix or data frame saved with [saveRDS()]. Read
#'   `.rds` files only from a trusted source.
#' * `.parquet`: read with the nanoparquet package.
#' * `.desc`: the descriptor file of a file-backed `big.matrix` (bigmemory
#'   package), cut into blocks of rows (see `block_rows` in [blockmeans()]);
#'   each block's rows are read from the backing file when needed, and the
#'   matrix is never loaded whole. The descriptor must sit in the directory
#'   of its backing file. A `big.matrix` object may also be given as `x`
#'   directly (file-backed or in shared memory).
#' * a directory: all the files in it of the formats above, in the order of
#'   their names (by bytes, the same in every locale).
#'
#' With workers, each worker reads its own blocks, so every worker must see
#' the paths.
#'
#' @param path File paths or directories.
#' @param reader `NULL`, or a function `function(path)` returning a block as
#'   a numeric matrix or data frame, for any other format (a database query
#'   per block, HDF5, fst, ...). It is then used for every path, whatever the
#'   name, and a directory means all its files; with workers it is sent to
#'   them with its environment.
#' @param sep The delimiter of text files, or `NULL` to take it from the
#'   header.
#' @param dec The decimal mark of text files: `"."` (the default) or, for
#'   files such as [utils::write.csv2()] writes, `","` (their delimiter,
#'   a semicolon, is then taken from the header or given as `sep`).
#' @return An object of class `blockmeans_files`.
#' @seealso [blockmeans()]
#' @examples
#' dir <- tempfile()
#' dir.create(dir)
#' write.csv(iris[1:75, ], file.path(dir, "a.csv"))
#' write.csv(iris[76:150, ], file.path(dir, "b.csv"))
#' set.seed(1)
#' fit <- blockmeans(dir, 3, columns = names(iris)[1:4])
#' fit$size
#' # a reader for any format
#' files <- block_files(file.path(dir, c("a.csv", "b.csv")),
#'                      reader = function(p) read.csv(p, row.names = 1)[1:4])
#' identical(unname(blockmeans(files, fit$centers)$cluster), unname(fit$cluster))
#' unlink(dir, recursive = TRUE)
#' @export
block_files <- function(path, reader = NULL, sep = NULL, dec = ".") {
  if (!is.character(path) || length(path) == 0L || anyNA(path) ||
      any(!nzchar(path))) {
    .stop("'path' must be file paths, without missing or empty ones")
  }
  if (!is.null(reader) && !is.function(reader)) {
    .stop("'reader' must be NULL or a function(path)")
  }
  if (!is.null(sep) && (!is.character(sep) || length(sep) != 1L ||
                        nchar(sep) != 1L || sep %in% c("\"", "\n", "\r"))) {
    .stop("'sep' must be NULL or a single character")
  }
  if (!is.character(dec) || length(dec) != 1L || is.na(dec) || nchar(dec) != 1L ||
      dec %in% c("\"", "\n", "\r") || identical(dec, sep)) {
    .stop("'dec' must be a single character other than the delimiter 'sep'")
  }
  structure(list(path = unname(path), reader = reader, sep = sep, dec = dec),
            class = "blockmeans_files")
}

# Whether `x` is data kept outside this process's memory.
is_source_input <- function(x) {
  is.character(x) || inherits(x, c("blockmeans_files", "big.matrix"))
}

# The sources for `x` (paths, block_files(), a big.matrix or its
# descriptor), with the column choice and streaming flag of the call.
as_sources <- function(x, block_rows = NULL, columns = NULL, strict = TRUE,
                       stream = FALSE) {
  columns <- check_column_choice(columns)
  if (inherits(x, "big.matrix")) {
    need_package("bigmemory", "a big.matrix")
    desc <- tryCatch(bigmemory::describe(x), error = function(e) {
      .stop(paste("'x' is a big.matrix that other processes cannot attach;",
                  "make it file-backed or shared"))
    })
    srcs <- bigmatrix_sources(desc@description, "the big.matrix 'x'", NULL,
                              block_rows)
  } else {
    if (is.character(x)) x <- block_files(x)
    srcs <- list()
    split_done <- FALSE
    for (p in x$path) {
      for (f in expand_path(p, x$reader)) {
        kind <- if (!is.null(x$reader)) "reader" else file_kind(f)
        if (kind == "bigmatrix") {
          srcs <- c(srcs, bigmatrix_sources(NULL, f, f, block_rows))
          split_done <- TRUE
        } else {
          srcs[[length(srcs) + 1L]] <- list(kind = kind, path = f, label = f,
                                            sep = x$sep, dec = x$dec,
                                            reader = x$reader)
        }
      }
    }
    if (!is.null(block_rows) && !split_done) {
      .stop("'block_rows' splits a single matrix; block files are blocks as they are")
    }
  }
  lapply(seq_along(srcs), function(b) {
    s <- srcs[[b]]
    s$columns <- columns
    s$strict <- strict
    s$stream <- stream
    s$index <- b
    s
  })
}

check_column_choice <- function(columns) {
  if (is.null(columns)) return(NULL)
  if (!is.character(columns) || length(columns) == 0L || anyNA(columns) ||
      any(!nzchar(columns)) || anyDuplicated(columns)) {
    .stop("'columns' must be NULL or distinct column names")
  }
  unname(columns)
}

# A directory as its data files in name order; a file as itself.
expand_path <- function(p, reader) {
  if (!dir.exists(p)) return(p)
  files <- list.files(p, full.names = TRUE, no.. = TRUE)
  # the label files of earlier fits are no data
  files <- files[!dir.exists(files) & !grepl("[.]labels$", files)]
  if (is.null(reader)) {
    known <- paste(unlist(lapply(source_kinds, `[[`, "files")), collapse = "|")
    files <- files[grepl(known, files, ignore.case = TRUE)]
  }
  if (!length(files)) .stop(sprintf("the directory '%s' holds no data files", p))
  files[order(basename(files), method = "radix")]
}

file_kind <- function(f) {
  for (k in names(source_kinds)) {
    pat <- source_kinds[[k]]$files
    if (!is.null(pat) && grepl(pat, f, ignore.case = TRUE)) return(k)
  }
  .stop(sprintf(paste("'x' must be a numeric matrix, a data frame, a list",
                      "of them or block files (.csv, .tsv, .txt, also .gz;",
                      ".rds; .parquet; .desc of a big.matrix), not '%s';",
                      "block_files(reader = ) reads any other format"), f))
}

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    .stop(sprintf("reading %s needs the package '%s': install.packages(\"%s\")",
                  what, pkg, pkg))
  }
}

# The label of every source, for the caller's errors.
source_labels <- function(srcs) vapply(srcs, `[[`, "", "label")

# Weights for assigning blocks to workers: bytes on disk, or of the rows a
# big.matrix block covers; NA for a file that does not exist here.
source_weights <- function(srcs) {
  vapply(srcs, function(s) {
    if (s$kind == "bigmatrix") return((diff(s$rows) + 1) * s$ncol * 8)
    if (s$kind == "reader" && !file.exists(s$path)) return(1)
    unname(file.size(s$path))
  }, numeric(1))
}

# What identifies the contents of a source's file: its size and time of
# change, or NULL when there is no file (shared memory, a reader's query).
# A rewrite that keeps both is told by block_info().
source_stamp <- function(src) {
  path <- if (src$kind == "bigmatrix") src$backing else src$path
  if (is.null(path) || !file.exists(path) || dir.exists(path)) return(NULL)
  info <- file.info(path, extra_cols = FALSE)
  list(size = info$size, mtime = as.numeric(info$mtime))
}

# A block read from a source, as it is compared with a later read of it:
# its shape (block_shape()) and a checksum of its values.
block_info <- function(x) {
  c(block_shape(x), list(checksum = .native_checksum(x)))
}

# ---------------------------------------------------------------------------
# Reading a source

# The block of `src` as a checked double matrix with the chosen columns.
read_source <- function(src) {
  kind <- source_kinds[[src$kind]]
  if (!is.null(kind$package)) need_package(kind$package, sprintf("'%s'", src$label))
  # a reader's path need not be a file (a query, a table name)
  if (src$kind != "reader" && !is.null(src$path) &&
      (!file.exists(src$path) || dir.exists(src$path))) {
    .stop(sprintf("block file '%s' does not exist", src$path))
  }
  x <- tryCatch(kind$read(src), error = function(e) {
    if (inherits(e, "blockmeans_read_error")) stop(e)
    read_error(sprintf("cannot read block file '%s': %s", src$label,
                       conditionMessage(e)))
  })
  if (src$kind == "reader" && !is.matrix(x) && !is.data.frame(x)) {
    .stop(sprintf("the reader returned %s for '%s', not a matrix or data frame",
                  class(x)[1L], src$label))
  }
  x <- select_columns(x, src$columns, src$label, src$strict)
  as_block(x, src$label)
}

# The chosen columns of `x` by name, in the order chosen. When the choice
# is not strict, a block without all of them is taken as it is (and then
# checked against the fit by position).
select_columns <- function(x, columns, label, strict = TRUE) {
  if (is.null(columns)) return(x)
  nm <- colnames(x)
  if (!strict && !all(columns %in% nm)) return(x)
  if (is.null(nm)) {
    .stop(sprintf("'%s' has no column names to choose 'columns' from", label))
  }
  if (identical(nm, columns)) return(x)
  miss <- setdiff(columns, nm)
  if (length(miss)) {
    .stop(sprintf("'%s' has no column %s", label,
                  paste0("'", miss, "'", collapse = ", ")))
  }
  if (is.data.frame(x)) x[match(columns, nm)] else x[, match(columns, nm), drop = FALSE]
}

# In-memory data (a matrix, data frame or list of them) with the chosen
# columns.
select_in_memory <- function(x, columns, strict = TRUE, arg = "x") {
  columns <- check_column_choice(columns)
  if (is.null(columns)) return(x)
  if (is.matrix(x) || is.data.frame(x)) return(select_columns(x, columns, arg, strict))
  if (!is.list(x) || is.object(x)) return(x)
  lapply(seq_along(x), function(b) {
    select_columns(x[[b]], columns, sprintf("%s[[%d]]", arg, b), strict)
  })
}

# The columns a reader that selects them itself reads, from the names in
# the file: NULL for all of them (also when the choice is not strict and
# some are missing: the block is then checked against the fit by position).
chosen_columns <- function(src, names) {
  if (is.null(src$columns) || (!src$strict && !all(src$columns %in% names))) {
    return(NULL)
  }
  src$columns
}

read_rds_source <- function(src) {
  x <- readRDS(src$path)
  # only plain matrices and data frames: no other class's methods run on it
  if (!(is.matrix(x) && (!is.object(x) || identical(class(x), c("matrix", "array")))) &&
      !(is.data.frame(x))) {
    read_error(sprintf("'%s' must be a numeric matrix or data frame", src$label))
  }
  if (is.data.frame(x)) x <- as.data.frame(unclass_columns(x), optional = TRUE)
  x
}

# The columns of a data frame without classes (a tibble or data.table read
# from a file becomes a plain data frame; factor columns stay non-numeric).
# Row numbers 1..n are no row names (a data frame in memory has none).
unclass_columns <- function(df) {
  out <- lapply(df, function(col) if (is.factor(col)) as.character(col) else col)
  rn <- attr(df, "row.names")
  if (!is.character(rn) && identical(as.integer(rn), seq_along(rn))) {
    rn <- c(NA_integer_, -length(rn))
  }
  structure(out, names = names(df), row.names = rn, class = "data.frame")
}

read_parquet_source <- function(src) {
  schema <- nanoparquet::read_parquet_schema(src$path)
  schema <- schema[!is.na(schema$r_col), , drop = FALSE]
  names <- schema$name
  pick <- chosen_columns(src, names)
  if (is.null(pick)) pick <- names
  miss <- setdiff(pick, names)
  if (length(miss)) {
    read_error(sprintf("'%s' has no column %s", src$label,
                       paste0("'", miss, "'", collapse = ", ")))
  }
  type <- schema$r_type[match(pick, names)]
  bad <- !type %in% c("double", "integer", "logical")
  if (any(bad)) {
    read_error(sprintf("'%s' has non-numeric columns: %s", src$label,
                       paste(pick[bad], collapse = ", ")))
  }
  unclass_columns(nanoparquet::read_parquet(src$path, col_select = match(pick, names)))
}

# ---------------------------------------------------------------------------
# Text files

read_csv_source <- function(src) {
  path <- normalizePath(src$path)
  if (grepl("[.]gz$", path, ignore.case = TRUE)) {
    path <- gunzip_to_temp(path, src$label)
    on.exit(unlink(path))
  }
  con <- file(path, "rt")
  head <- tryCatch(readLines(con, n = 2L, warn = FALSE), finally = close(con))
  if (!length(head) || !nzchar(head[1L])) {
    read_error(sprintf("block file '%s', line 1: the header row is missing", src$label))
  }
  dec <- if (is.null(src$dec)) "." else src$dec
  sep <- if (is.null(src$sep)) guess_sep(head[1L]) else src$sep
  if (identical(sep, dec)) {
    read_error(sprintf(paste("block file '%s': the decimal mark 'dec' is the",
                             "delimiter '%s'; give 'sep'"), src$label, sep))
  }
  names <- split_fields(head[1L], sep)
  # a header alone, maybe with empty lines after it, is a block of no rows
  no_rows <- length(head) < 2L || (!nzchar(head[2L]) && data_lines(path) <= 1L)
  width <- if (!no_rows) length(split_fields(head[2L], sep)) else length(names)
  # a header one field short (read.table's rule) or an unnamed first column:
  # the first column holds row names
  has_rn <- FALSE
  short_header <- width == length(names) + 1L
  if (short_header) {
    names <- c("", names)
    has_rn <- TRUE
  } else if (length(names) > 1L && !nzchar(names[1L])) {
    has_rn <- TRUE
  }
  data_cols <- if (has_rn) seq_along(names)[-1L] else seq_along(names)
  chosen <- chosen_columns(src, names[data_cols])
  if (is.null(chosen)) {
    unnamed <- data_cols[!nzchar(names[data_cols])]
    if (length(unnamed)) {
      read_error(sprintf("block file '%s', line 1: column %d has no name",
                         src$label, unnamed[1L]))
    }
    pick <- data_cols
  } else {
    pick <- match(chosen, names[data_cols])
    if (anyNA(pick)) {
      read_error(sprintf("'%s' has no column %s", src$label,
                         paste0("'", chosen[is.na(pick)], "'", collapse = ", ")))
    }
    pick <- data_cols[pick]
  }
  rn_col <- if (has_rn) 1L else integer(0)
  cols <- paste0("V", pick)
  read <- if (use_fread()) fread_columns else table_columns
  df <- if (no_rows) {
    structure(rep(list(character(0)), length(c(rn_col, pick))),
              names = paste0("V", c(rn_col, pick)), row.names = integer(0),
              class = "data.frame")
  } else {
    read(path, src$label, sep, dec, rn_col, pick, length(names))
  }
  # a column that is not all finite numbers (read as text, say: quoted or
  # hex numbers) is taken from its text, as as.numeric() reads it, the same
  # with both readers; the first value that is no finite number stops
  text <- NULL
  for (j in seq_along(pick)) {
    v <- df[[cols[j]]]
    if (is.double(v) && all(is.finite(v))) next
    if (is.null(text)) {
      text <- if (is.character(v) && all(vapply(df[cols], is.character, NA))) df else
        read(path, src$label, sep, dec, rn_col, pick, length(names), as_text = TRUE)
    }
    df[[cols[j]]] <- text_numbers(text[[cols[j]]], dec, names[pick[j]], src$label)
  }
  x <- as.matrix(df[cols])
  if (!is.double(x)) storage.mode(x) <- "double"
  dimnames(x) <- list(if (has_rn) row_names(df[[paste0("V", rn_col)]], src$label),
                      names[pick])
  x
}

use_fread <- function() {
  bm_option("blockmeans.fread") &&
    requireNamespace("data.table", quietly = TRUE)
}

# The numbers of a column read as text: what as.numeric() reads (with the
# decimal mark `dec`), else an error at the first value that is no finite
# number, naming its line (the header is line 1).
text_numbers <- function(raw, dec, name, label) {
  num <- if (dec == ".") suppressWarnings(as.numeric(raw)) else {
    v <- suppressWarnings(as.numeric(chartr(dec, ".", raw)))
    v[grepl(".", raw, fixed = TRUE)] <- NA
    v
  }
  i <- which(!is.finite(num))
  if (length(i)) {
    i <- i[1L]
    what <- if (is.na(raw[i])) "a missing value" else
      if (is.na(num[i])) sprintf("'%s' is not a number", raw[i]) else
        sprintf("'%s' is not finite", raw[i])
    read_error(sprintf("block file '%s', line %d: %s in column %s", label, i + 1L,
                       what, name))
  }
  num
}

# The first line (after the header) that has other than `width` fields, as
# an error; NULL when there is none. Empty lines at the end are no rows.
width_problem <- function(path, label, sep, width) {
  fields <- utils::count.fields(path, sep = sep, quote = "\"", skip = 1L,
                                blank.lines.skip = FALSE, comment.char = "")
  empty <- !is.na(fields) & fields == 0L
  last <- length(fields) - match(FALSE, rev(empty), nomatch = length(fields) + 1L) + 1L
  bad <- which(is.na(fields[seq_len(last)]) | fields[seq_len(last)] != width)
  if (!length(bad)) return(NULL)
  sprintf("block file '%s', line %d: %s fields, the header has %d",
          label, bad[1L] + 1L, fields[bad[1L]], width)
}

# data.table::fread() of the columns `rn` (as text) and `pick` (as numbers,
# or all as text with `as_text`), named V1, V2, ... by their place in the
# file, from the line after the header (read here, not by fread(), which
# takes a header it cannot read for data). The file is always given as
# `file =`, so nothing in a name or in the file runs a command. fread() may
# stop early at an empty or short line, not always with a warning: any
# warning stops, and the rows read must be all the lines; the error then
# names the line as the other reader does.
fread_columns <- function(path, label, sep, dec, rn, pick, width, as_text = FALSE) {
  classes <- if (as_text) list(character = c(rn, pick)) else list(numeric = pick)
  if (!as_text && length(rn)) classes$character <- rn
  # warnings are kept and raised after fread() returns (stopping inside it
  # would leave its state unclean for the next call)
  problem <- NULL
  df <- withCallingHandlers(
    data.table::fread(file = path, sep = sep, dec = dec, header = FALSE, skip = 1L,
                      select = c(rn, pick), colClasses = classes,
                      na.strings = c("NA", ""), quote = "\"", fill = FALSE,
                      blank.lines.skip = FALSE, data.table = FALSE,
                      showProgress = FALSE, strip.white = TRUE,
                      integer64 = "double", check.names = FALSE),
    warning = function(w) {
      # a column with a value that is no number is read as text; the
      # caller finds the line
      msg <- conditionMessage(w)
      if (!startsWith(msg, "Attempt to override column") && is.null(problem)) {
        problem <<- msg
      }
      invokeRestart("muffleWarning")
    })
  rows <- if (is.null(problem)) data_lines(path) - 1L
  if (!is.null(problem) || nrow(df) != rows) {
    msg <- width_problem(path, label, sep, width)
    if (!is.null(msg)) read_error(msg)
    read_error(sprintf("block file '%s', line %d: %s", label, nrow(df) + 2L,
                       if (!is.null(problem)) problem else "reading stopped here"))
  }
  names(df) <- paste0("V", c(rn, pick))
  df
}

# utils::read.table() of the same columns, after checking that every line
# has `width` fields (read.table would silently read a longer line as two
# rows); a column that is no numbers for read.table (quoted numbers, text)
# is read as text, and so is every column with `as_text`.
table_columns <- function(path, label, sep, dec, rn, pick, width, as_text = FALSE) {
  msg <- width_problem(path, label, sep, width)
  if (!is.null(msg)) read_error(msg)
  classes <- rep("NULL", width)
  classes[pick] <- if (as_text) "character" else "numeric"
  classes[rn] <- "character"
  read <- function(cls) {
    utils::read.table(path, header = FALSE, skip = 1L, sep = sep, dec = dec, quote = "\"",
                      colClasses = cls, na.strings = c("NA", ""),
                      comment.char = "", strip.white = TRUE,
                      blank.lines.skip = TRUE, check.names = FALSE)
  }
  tryCatch(read(classes), error = function(e) {
    classes[pick] <- "character"
    read(classes)
  })
}

# Row names from the first column: unique whole numbers or text; 1..n
# (write.csv's default) means none.
row_names <- function(v, label) {
  if (anyNA(v) || any(!nzchar(v)) || anyDuplicated(v)) {
    read_error(sprintf(paste("block file '%s': the first column has no name but",
                             "does not hold row names (missing or repeated",
                             "values); name it, or leave it out"), label))
  }
  num <- suppressWarnings(as.numeric(v))
  if (!anyNA(num) && !all(is_whole(num))) {
    read_error(sprintf(paste("block file '%s': the first column has no name but",
                             "holds numbers that are not row numbers; name it",
                             "to use it as data"), label))
  }
  if (!anyNA(num) && identical(num, as.numeric(seq_along(v)))) return(NULL)
  v
}

# The delimiter of a header line: the most frequent of comma, tab,
# semicolon and bar outside quotes; else a space (write.table()'s default)
# when there is one; else a comma (a single column).
guess_sep <- function(line) {
  # by bytes: a header in another encoding than the session's (latin1, say)
  bare <- gsub("\"[^\"]*\"", "", trimws(line), useBytes = TRUE)
  cand <- c(",", "\t", ";", "|")
  n <- vapply(cand, function(s) sum(charToRaw(bare) == charToRaw(s)), numeric(1))
  if (any(n > 0)) return(cand[which.max(n)])
  if (grepl(" ", bare, fixed = TRUE, useBytes = TRUE)) " " else ","
}

split_fields <- function(line, sep) {
  f <- scan(text = line, what = "", sep = sep, quote = "\"", quiet = TRUE,
            na.strings = character(0), strip.white = TRUE,
            blank.lines.skip = FALSE)
  if (!length(f)) "" else f
}

# The lines of a text file that hold anything: a last line without a
# newline counts, empty lines at the end do not. Lines end in a newline
# (also after a carriage return) or, in a file without newlines, in a
# carriage return alone.
data_lines <- function(path) {
  size <- file.size(path)
  nl <- as.raw(10L)
  lines <- .native_count_byte(path, 10L)
  if (identical(lines, 0)) {
    nl <- as.raw(13L)
    lines <- .native_count_byte(path, 13L)
  }
  if (is.na(lines)) read_error(sprintf("cannot read the file '%s'", path))
  con <- file(path, "rb")
  on.exit(close(con))
  # the newlines (and carriage returns) at the end
  seek(con, max(0, size - 4096))
  end <- readBin(con, "raw", 4096)
  keep <- end == nl | end == as.raw(13L)
  run <- if (all(keep)) end else end[-seq_len(max(which(!keep)))]
  tail_newlines <- sum(run == nl)
  if (!length(end) || end[length(end)] != nl) lines <- lines + 1
  as.integer(lines - max(0, tail_newlines - 1))
}

# A gzipped file unpacked to a temporary file (data.table reads plain files).
gunzip_to_temp <- function(path, label) {
  out <- tempfile(fileext = ".csv")
  inp <- gzfile(path, "rb")
  dst <- file(out, "wb")
  ok <- FALSE
  on.exit({
    close(inp)
    close(dst)
    if (!ok) unlink(out)
  })
  withCallingHandlers(
    repeat {
      b <- readBin(inp, "raw", 2^23)
      if (!length(b)) break
      writeBin(b, dst)
    },
    warning = function(w) {
      read_error(sprintf("cannot read block file '%s': %s", label, conditionMessage(w)))
    })
  ok <- TRUE
  out
}

# ---------------------------------------------------------------------------
# big.matrix

# Sources for row ranges of a big.matrix: `desc` is its description (the
# list in a descriptor), or NULL to read the descriptor file `file`.
bigmatrix_sources <- function(desc, label, file, block_rows) {
  if (is.null(desc)) {
    if (!file.exists(file)) .stop(sprintf("block file '%s' does not exist", file))
    desc <- read_descriptor(file)
  }
  backing <- if (identical(desc$sharedType, "FileBacked")) {
    file.path(if (is.null(file)) desc$dirname else dirname(file), desc$filename)
  }
  check_description(desc, label, backing)
  n <- as.integer(desc$nrow)
  rows <- if (is.null(block_rows)) default_block_rows(n) else block_rows
  ranges <- row_ranges(n, rows)
  lapply(ranges, function(r) {
    list(kind = "bigmatrix", path = file, desc = if (is.null(file)) desc,
         backing = backing, rows = range(r), ncol = as.integer(desc$ncol),
         label = if (length(ranges) == 1L) label else
           sprintf("%s (rows %d-%d)", label, min(r), max(r)))
  })
}

# The rows of a big.matrix block. A file-backed matrix of doubles or
# integers is read from its backing file with plain reads, one run of rows
# per column (no mapping of the file, so no page of it stays in this
# process); any other is attached with bigmemory.
read_bigmatrix_source <- function(src) {
  d <- if (is.null(src$path)) src$desc else read_descriptor(src$path)
  check_description(d, src$label, src$backing)
  r <- src$rows
  if (d$nrow < r[2L]) {
    read_error(sprintf("'%s' has %d rows, fewer than when the fit began",
                       src$label, as.integer(d$nrow)))
  }
  nr <- r[2L] - r[1L] + 1L
  p <- as.integer(d$ncol)
  size <- c(double = 8L, integer = 4L)[d$type]
  if (identical(d$sharedType, "FileBacked") && !isTRUE(d$separated) && !is.na(size)) {
    con <- file(src$backing, "rb", raw = TRUE)
    on.exit(close(con))
    total <- as.double(d$totalRows)
    # the columns' runs joined once (assigning into a matrix column by
    # column costs three times the reads)
    cols <- vector("list", p)
    for (j in seq_len(p)) {
      first <- (d$colOffset[1L] + j - 1) * total + d$rowOffset[1L] + r[1L] - 1
      seek(con, first * size)
      cols[[j]] <- readBin(con, d$type, nr, size = size)
      if (length(cols[[j]]) != nr) {
        read_error(sprintf("'%s': the backing file '%s' is shorter than its descriptor says",
                           src$label, src$backing))
      }
    }
    x <- unlist(cols, use.names = FALSE)
    cols <- NULL
    dim(x) <- c(nr, p)
  } else {
    need_package("bigmemory", sprintf("'%s'", src$label))
    m <- bigmemory::attach.big.matrix(
      methods::new("big.matrix.descriptor", description = d), readonly = TRUE)
    x <- m[seq.int(r[1L], r[2L]), , drop = FALSE]
    if (!is.matrix(x)) x <- matrix(x, nrow = nr)
  }
  dimnames(x) <- list(NULL, d$colNames)
  x
}

# A big.matrix descriptor file, read without evaluating it: bigmemory
# writes it as R code (a call to new()), which it would run with dget().
# Only constants, list() and c() are taken; the backing file must be a
# plain name in the descriptor's own directory.
read_descriptor <- function(file) {
  bad <- function(why) {
    .stop(sprintf("'%s' is not a big.matrix descriptor file: %s", file, why))
  }
  expr <- tryCatch(parse(file = file, keep.source = FALSE),
                   error = function(e) bad("it does not parse"))
  if (length(expr) != 1L) bad("it holds more than one expression")
  e <- expr[[1L]]
  if (!is.call(e) || !identical(e[[1L]], as.name("new")) || length(e) != 3L ||
      !identical(e[[2L]], "big.matrix.descriptor")) {
    bad("it is not new(\"big.matrix.descriptor\", ...)")
  }
  value <- function(v) {
    if (is.null(v) || (is.atomic(v) && length(v) == 1L)) return(v)
    if (is.call(v) && is.name(v[[1L]])) {
      f <- as.character(v[[1L]])
      args <- as.list(v)[-1L]
      if (f %in% c("list", "c")) return(do.call(f, lapply(args, value)))
      if (f == "-" && length(args) == 1L) return(-value(args[[1L]]))
    }
    bad("it holds code other than constants, list() and c()")
  }
  d <- value(e[[3L]])
  need <- c("sharedType", "filename", "totalRows", "totalCols", "rowOffset",
            "colOffset", "nrow", "ncol", "type", "separated")
  if (!is.list(d) || !all(need %in% names(d))) bad("fields are missing")
  if (!identical(d$sharedType, "FileBacked")) bad("it is not file-backed")
  if (!is.character(d$filename) || length(d$filename) != 1L ||
      grepl("[/\\\\]", d$filename) || d$filename %in% c("", ".", "..")) {
    bad("the backing file must be a plain file name")
  }
  d$dirname <- paste0(normalizePath(dirname(file)), "/")
  d
}

# The bytes of a value of each big.matrix type.
bigmatrix_types <- c(char = 1, short = 2, integer = 4, float = 4, double = 8,
                     raw = 1)

# Checks every field of a big.matrix description that reading it relies on,
# before anything is allocated from them: counts and offsets are whole
# numbers that fit, the type is known, the names fit the columns and a
# file-backed matrix's backing file (`backing`) holds all its values.
# Errors name the matrix as `label`.
check_description <- function(d, label, backing) {
  bad <- function(why) .stop(sprintf("'%s' is not a usable big.matrix: %s", label, why))
  count <- function(v, len = 1L) {
    is.numeric(v) && length(v) == len && !is.object(v) && all(is_whole(v, 0))
  }
  for (f in c("totalRows", "totalCols", "nrow", "ncol")) {
    if (!count(d[[f]])) bad(sprintf("'%s' is not a whole number of at least 0", f))
  }
  for (f in c("rowOffset", "colOffset")) {
    if (!count(d[[f]], 2L)) bad(sprintf("'%s' is not two whole numbers of at least 0", f))
  }
  if (d$rowOffset[1L] + d$nrow > d$totalRows) {
    bad("its rows run past 'totalRows' ('rowOffset' + 'nrow')")
  }
  if (d$colOffset[1L] + d$ncol > d$totalCols) {
    bad("its columns run past 'totalCols' ('colOffset' + 'ncol')")
  }
  if (d$nrow > .Machine$integer.max || d$ncol > .Machine$integer.max) {
    bad(sprintf(paste("it has %.0f rows and %.0f columns; blockmeans reads at",
                      "most %d of each"), d$nrow, d$ncol, .Machine$integer.max))
  }
  if (!is.character(d$type) || length(d$type) != 1L ||
      !d$type %in% names(bigmatrix_types)) {
    bad("'type' is not a big.matrix type")
  }
  if (!is.logical(d$separated) || length(d$separated) != 1L || is.na(d$separated)) {
    bad("'separated' is not TRUE or FALSE")
  }
  if (!is.null(backing) && !d$separated) {
    need <- d$totalRows * d$totalCols * bigmatrix_types[[d$type]]
    have <- file.size(backing)
    if (is.na(have)) .stop(sprintf("'%s': the backing file '%s' does not exist", label, backing))
    if (have < need) {
      read_error(sprintf(paste("'%s': the backing file '%s' is shorter than its",
                               "descriptor says (%.0f bytes, not %.0f)"),
                         label, backing, have, need))
    }
  }
  if (!is.null(d$colNames) && (!is.character(d$colNames) || length(d$colNames) != d$ncol)) {
    bad("'colNames' are not one name per column")
  }
  invisible()
}

# ---------------------------------------------------------------------------
# Labels written beside the data

check_labels_to <- function(labels_to, x) {
  if (is.null(labels_to)) return(invisible())
  ok <- isTRUE(labels_to) ||
    (is.character(labels_to) && length(labels_to) == 1L && !is.na(labels_to) &&
       nzchar(labels_to))
  if (!ok) .stop("'labels_to' must be NULL, TRUE (beside each file) or a directory")
  if (!is_source_input(x)) {
    .stop("'labels_to' writes the labels of data in files; 'x' is in memory")
  }
  if (is.character(labels_to) && !dir.exists(labels_to)) {
    .stop(sprintf("'labels_to': the directory '%s' does not exist", labels_to))
  }
  # bad sources are reported when the fit reads them
  srcs <- tryCatch(as_sources(x), error = function(e) NULL)
  if (length(srcs)) check_label_paths(srcs, labels_to)
  invisible()
}

# The first line of every label file this package writes: it tells a file
# that may be written over from any other. read.table() and scan() with
# comment.char = "#" skip it.
labels_header <- "# blockmeans cluster labels, one per row"

# Where the labels of `srcs` go must be no input, no file twice, no
# symbolic link and no file other than one of our label files, so that no
# label file ever replaces data.
check_label_paths <- function(srcs, to) {
  paths <- vapply(srcs, labels_path, "", to = to)
  inputs <- as.character(unlist(lapply(srcs, function(s) c(s$path, s$backing))))
  # the same file by any name (a file need not exist to be named twice)
  real <- function(f) {
    if (!length(f)) return(character(0))
    file.path(normalizePath(dirname(f), mustWork = FALSE), basename(f))
  }
  same <- real(paths) %in% c(real(inputs), normalizePath(inputs, mustWork = FALSE))
  if (any(same)) {
    .stop(sprintf("'labels_to': the labels of '%s' would be written over the input '%s'",
                  srcs[[which(same)[1L]]]$label, paths[same][1L]))
  }
  twice <- duplicated(real(paths))
  if (any(twice)) {
    .stop(sprintf(paste("'labels_to': the labels of two blocks would be written to",
                        "'%s' (is a file given twice?); give a directory"),
                  paths[twice][1L]))
  }
  for (b in seq_along(srcs)) check_label_file(paths[b], srcs[[b]]$label)
  invisible()
}

# A label file may be written at `path` when nothing is there or one of our
# label files is.
check_label_file <- function(path, label) {
  refuse <- function(what) {
    .stop(sprintf(paste("'labels_to': the labels of '%s' would replace %s '%s';",
                        "move it or give a directory"), label, what, path))
  }
  link <- Sys.readlink(path)
  if (!is.na(link) && nzchar(link)) refuse("the symbolic link")
  if (dir.exists(path)) refuse("the directory")
  if (file.exists(path) && !is_labels_file(path)) refuse("the file, which holds no labels of blockmeans,")
  invisible()
}

is_labels_file <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  first <- readBin(con, "raw", nchar(labels_header, "bytes") + 1L)
  identical(first, charToRaw(paste0(labels_header, "\n")))
}

# The file for the labels of block `src`: beside its file (`to` is TRUE) or
# in the directory `to`, numbered by block so that names never collide.
labels_path <- function(src, to) {
  file <- if (!is.null(src$path)) src$path else src$backing
  rows <- if (src$kind == "bigmatrix") sprintf(".rows%.0f-%.0f", src$rows[1L], src$rows[2L]) else ""
  if (isTRUE(to)) {
    # a reader's path may be a query or a table name: no place for a file
    if (is.null(file) || !file.exists(file) || dir.exists(file)) {
      .stop(sprintf(paste("'labels_to = TRUE' writes beside each file, and '%s'",
                          "is no file; give a directory"), src$label))
    }
    return(paste0(file, rows, ".labels"))
  }
  if (!dir.exists(to)) .stop(sprintf("'labels_to': the directory '%s' does not exist", to))
  base <- if (is.null(file)) "bigmatrix" else basename(file)
  file.path(to, sprintf("%05d-%s%s.labels", src$index, base, rows))
}

# Writes each block's labels (after labels_header, one number a line) and
# returns the files, one per block. Each is written to a new file beside it
# and renamed into place, which replaces a symbolic link planted there
# meanwhile rather than writing to its target.
write_block_labels <- function(srcs, labels, to) {
  lapply(seq_along(srcs), function(b) {
    path <- labels_path(srcs[[b]], to)
    check_label_file(path, srcs[[b]]$label)
    fail <- function(e) {
      unlink(tmp)
      .stop(sprintf("cannot write the labels of '%s' to '%s': %s",
                    srcs[[b]]$label, path, conditionMessage(e)))
    }
    tmp <- tempfile(".labels-", tmpdir = dirname(path))
    tryCatch({
      writeLines(c(labels_header, as.character(labels[[b]])), tmp)
      if (!file.rename(tmp, path)) stop("the file cannot be replaced")
    }, error = fail, warning = fail)
    path
  })
}

# The labels in label files written by write_block_labels(), in file order.
read_block_labels <- function(files) {
  unlist(lapply(files, function(f) {
    lines <- readLines(f)
    if (!length(lines) || lines[1L] != labels_header) {
      .stop(sprintf("'%s' is not a label file of blockmeans", f))
    }
    as.integer(lines[-1L])
  }), use.names = FALSE)
}

# The column rule (check_block_columns()) over block files, named by
# `labels`.
check_file_columns <- function(shapes, labels) {
  check_block_columns(shapes, sprintf("block file '%s'", labels), sprintf("'%s'", labels))
}
