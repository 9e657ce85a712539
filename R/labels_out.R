# Writing a fit's labels beside the data (labels_to), never over a file
# that is not one of ours, and reading them back.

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
