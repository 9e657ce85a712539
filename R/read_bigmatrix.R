# A file-backed big.matrix as blocks of rows: its descriptor, checked
# field by field before anything is allocated from it.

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
