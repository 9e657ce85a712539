# Text files (CSV/TSV, also gzipped) as blocks: through data.table::fread
# where it is installed, else the package's own reader; both give the same
# values and the same messages.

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
