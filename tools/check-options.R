# Fails when the package reads an option or an environment variable that
# ?blockmeans_options (man/blockmeans_options.Rd) does not list.
#
#   Rscript tools/check-options.R
#
# R code: the first argument of getOption() (options named blockmeans.*)
# and of Sys.getenv(), and the names of the table bm_options that
# bm_option() reads. A name given as a variable is followed to the
# variable's `for (v in ...)` or assignment earlier in the file; a read
# whose names cannot be found that way fails too. C++ code:
# Rf_GetOption1(Rf_install("...")) and getenv("...").

root <- normalizePath(".")
if (!file.exists(file.path(root, "DESCRIPTION"))) {
  stop("run this from the package's top directory")
}

# The names listed on the page: every \item{\code{NAME}} (or several names
# separated by commas).
page <- file.path(root, "man", "blockmeans_options.Rd")
rd <- paste(readLines(page, warn = FALSE), collapse = "\n")
heads <- regmatches(rd, gregexpr("\\\\item\\{(.*?)\\}\\{", rd, perl = TRUE))[[1]]
listed <- unlist(regmatches(heads, gregexpr("\\\\(code|verb)\\{[^}]+\\}", heads)))
listed <- unique(gsub("\\\\_", "_", gsub("^\\\\(code|verb)\\{|\\}$", "", listed)))

# Strings in an expression, and the names of its c(name = ) arguments.
strings_in <- function(e) {
  if (is.character(e)) return(e)
  if (!is.call(e)) return(character())
  out <- unlist(lapply(as.list(e)[-1L], strings_in))
  if (identical(e[[1L]], as.name("c")) && !is.null(names(e))) {
    out <- c(out, names(e)[nzchar(names(e))])
  }
  out
}

reads <- list()   # one row per read: file, function, name
unresolved <- character()

# Walks `e` in order, remembering what each variable was last bound to.
walk <- function(e, file, bound) {
  if (!is.call(e)) return(bound)
  head <- e[[1L]]
  if (identical(head, as.name("for"))) {
    bound[[as.character(e[[2L]])]] <- e[[3L]]
  } else if ((identical(head, as.name("<-")) || identical(head, as.name("="))) &&
             is.name(e[[2L]])) {
    bound[[as.character(e[[2L]])]] <- e[[3L]]
  }
  # the accessor reads the options of its table by name
  if ((identical(head, as.name("<-")) || identical(head, as.name("="))) &&
      identical(e[[2L]], as.name("bm_options"))) {
    for (n in names(e[[3L]])[-1L]) reads[[length(reads) + 1L]] <<- c(file, "bm_option", n)
  }
  if ((identical(head, as.name("<-")) || identical(head, as.name("="))) &&
      identical(e[[2L]], as.name("bm_option"))) {
    return(bound)
  }
  if (is.name(head) && as.character(head) %in% c("getOption", "Sys.getenv") &&
      length(e) >= 2L) {
    fn <- as.character(head)
    arg <- e[[2L]]
    names <- if (is.character(arg)) arg else {
      vars <- all.vars(arg)
      found <- unlist(lapply(vars, function(v) if (!is.null(bound[[v]])) strings_in(bound[[v]])))
      if (!length(found)) {
        unresolved <<- c(unresolved, sprintf("%s: %s", file, paste(deparse(e), collapse = " ")))
      }
      found
    }
    if (fn == "getOption") names <- grep("^blockmeans\\.", names, value = TRUE)
    for (n in names) reads[[length(reads) + 1L]] <<- c(file, fn, n)
  }
  for (part in as.list(e)[-1L]) {
    if (!missing(part)) bound <- walk(part, file, bound)
  }
  bound
}

for (f in list.files(file.path(root, "R"), pattern = "\\.[Rr]$", full.names = TRUE)) {
  bound <- list()
  for (e in parse(f, keep.source = FALSE)) bound <- walk(e, basename(f), bound)
}

cpp <- list.files(file.path(root, "src"), pattern = "\\.(c|cc|cpp|h|hpp)$",
                  full.names = TRUE, recursive = TRUE)
for (f in cpp) {
  code <- paste(readLines(f, warn = FALSE), collapse = "\n")
  for (re in c("Rf_GetOption1\\(\\s*Rf_install\\(\\s*\"([^\"]+)\"",
               "\\bgetenv\\(\\s*\"([^\"]+)\"")) {
    m <- regmatches(code, gregexpr(re, code, perl = TRUE))[[1]]
    for (n in sub(".*\"([^\"]+)\"$", "\\1", m)) {
      reads[[length(reads) + 1L]] <- c(basename(f), "C++", n)
    }
  }
}

reads <- do.call(rbind, reads)
missing_names <- reads[!reads[, 3L] %in% listed, , drop = FALSE]
ok <- TRUE
if (length(unresolved)) {
  ok <- FALSE
  cat("reads whose names cannot be found (give the name as a string):\n")
  cat(sprintf("  %s\n", unresolved), sep = "")
}
if (nrow(missing_names)) {
  ok <- FALSE
  cat("read but not listed in man/blockmeans_options.Rd:\n")
  cat(sprintf("  %s (%s, %s)\n", missing_names[, 3L], missing_names[, 1L],
              missing_names[, 2L]), sep = "")
}
if (ok) {
  cat(sprintf("every one of the %d names read is listed (%s)\n",
              length(unique(reads[, 3L])), paste(sort(unique(reads[, 3L])), collapse = ", ")))
}
quit(status = if (ok) 0 else 1)
