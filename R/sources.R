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

# The costs of assigning blocks to workers (assign_blocks()): bytes on disk, or of the rows a
# big.matrix block covers; NA for a file that does not exist here.
source_bytes <- function(srcs) {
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

# The column rule (check_block_columns()) over block files, named by
# `labels`.
check_file_columns <- function(shapes, labels) {
  check_block_columns(shapes, sprintf("block file '%s'", labels), sprintf("'%s'", labels))
}
