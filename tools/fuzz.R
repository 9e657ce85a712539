# Fuzzes the three native routines with random arguments of every kind.
#
#   Rscript tools/fuzz.R [--seed S] [--cases N] [--only ROUTINE]
#   Rscript tools/fuzz.R --replay FILE.rds
#
# Makes N argument sets per routine (default 3000) from the seed S (default:
# from the clock; printed either way): every R type in every position, ALTREP
# vectors, empty and one-element vectors, matrices whose shapes disagree,
# special values, labels outside 1..k, the same object in two positions. The
# cases run in batches, each in its own R process under a time limit. A case
# that fails a check is printed and saved for --replay (which runs it in this
# process, so that a crash or sanitizer report shows directly); when a batch
# crashes or hangs, the case it was running is run alone, then the ones
# before it one by one, to find the culprit.
#
# Each call must return or raise an R error. A call that returns must leave
# every argument it does not write into unchanged, return what the routine
# promises, and leave R's protection stack balanced. After every call, R's
# other views of every argument (sum(), sort(), is.unsorted() and element
# reads) must agree with its values: an ALTREP object written through its
# data pointer goes on answering from its old formula or metadata. Run it on the sanitizer
# build (tools/sanitize.sh Rscript tools/fuzz.R ...) so that bad reads and
# writes abort the batch. Uses the library in BLOCKMEANS_TEST_LIB, or
# installs the checkout into a temporary one.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  i <- match(paste0("--", name), args)
  if (is.na(i)) default else args[[i + 1L]]
}

routines <- c("calculate_norm", "dkmeans_Lloyd", "calculate_wss")
arg_names <- list(
  calculate_norm = c("x", "norms"),
  dkmeans_Lloyd = c("x", "norms", "centers", "cl", "nc"),
  calculate_wss = c("x", "centers", "cl")
)
# positions a routine writes into (when they need no conversion)
written <- list(
  calculate_norm = "norms",
  dkmeans_Lloyd = c("centers", "cl", "nc"),
  calculate_wss = character(0)
)

# ---- running one case -----------------------------------------------------

call_routine <- function(routine, a) {
  switch(routine,
    calculate_norm = .Call("calculate_norm", a[[1]], a[[2]],
                           PACKAGE = "blockmeans"),
    dkmeans_Lloyd = .Call("dkmeans_Lloyd", a[[1]], a[[2]], a[[3]], a[[4]],
                          a[[5]], PACKAGE = "blockmeans"),
    calculate_wss = .Call("calculate_wss", a[[1]], a[[2]], a[[3]],
                          PACKAGE = "blockmeans")
  )
}

# The case's arguments, with the aliased positions holding one object (lost
# when a case is saved and read back, so it is stored as pairs).
case_args <- function(case) {
  a <- case$args
  for (pair in case$alias) a[pair[2]] <- a[pair[1]]
  a
}

rows_of <- function(m) {
  d <- attr(m, "dim")
  if (is.integer(d) && length(d) >= 2L) d[[1]] else NA_integer_
}

# What is wrong with the outcome of one call, or NULL. `before` holds the
# arguments as serialized before the call (format 2 writes ALTREP vectors
# out element by element, so expanding one in place changes nothing).
check_outcome <- function(case, a, before, res) {
  r <- case$routine
  nm <- arg_names[[r]]
  out <- names(a) %in% written[[r]]
  for (pair in case$alias) if (any(out[pair])) out[pair] <- TRUE
  probs <- res$warning
  # a routine that raises an error has written nothing; one that returns
  # has written only where it may
  for (i in seq_along(a)) {
    if (out[i] && is.null(res$error)) next
    if (!identical(snapshot(a[[i]]), before[[i]])) {
      probs <- c(probs, sprintf("%s was changed", nm[i]))
    }
  }
  for (i in seq_along(a)) {
    bad <- stale_views(a[[i]])
    if (length(bad)) {
      probs <- c(probs, sprintf("%s: %s disagree with its values", nm[i],
                                paste(bad, collapse = ", ")))
    }
  }
  if (!is.null(res$error)) return(probs)
  n <- rows_of(a[[1]])
  v <- res$value
  switch(r,
    calculate_norm = {
      if (!is.double(v) || length(v) != n) probs <- c(probs, "bad result")
    },
    dkmeans_Lloyd = {
      if (!is.null(v)) probs <- c(probs, "result is not NULL")
      k <- rows_of(a[[3]])
      cl <- a[[4]]
      own <- !any(vapply(case$alias, function(pair) 4L %in% pair, TRUE))
      if (own && is.integer(cl) && any(!is.na(cl) & (cl < 1L | cl > k))) {
        probs <- c(probs, "a label outside 1..k")
      }
    },
    calculate_wss = {
      k <- rows_of(a[[2]])
      if (!is.double(v) || length(v) != k) probs <- c(probs, "bad result")
    }
  )
  probs
}

snapshot <- function(v) serialize(v, NULL, version = 2L)

# The views of a vector that R may answer from an ALTREP object's formula
# or metadata, against those of a plain copy of its values (format 2 writes
# the values out one by one, and reads them back as a plain vector): the
# names of those that differ.
stale_views <- function(v) {
  if (!(is.numeric(v) || is.logical(v) || is.complex(v)) || is.object(v)) {
    return(character(0))
  }
  plain <- unserialize(snapshot(v))
  try_view <- function(f, x) tryCatch(f(x), error = function(e) "error")
  idx <- seq_len(min(length(v), 200L))
  views <- list(
    "sum()" = function(x) sum(x),
    "sort()" = function(x) sort(x),
    "is.unsorted()" = function(x) is.unsorted(x),
    "element reads" = function(x) lapply(idx, function(i) x[[i]])
  )
  names(views)[!vapply(views, function(f) {
    identical(try_view(f, v), try_view(f, plain))
  }, logical(1))]
}

run_case <- function(case) {
  a <- case_args(case)
  before <- lapply(a, snapshot)
  warn <- NULL
  res <- withCallingHandlers(
    tryCatch(list(value = call_routine(case$routine, a)),
             error = function(e) list(error = conditionMessage(e))),
    warning = function(w) {
      # R reports an unbalanced PROTECT after .Call as a warning
      if (grepl("stack imbalance", conditionMessage(w))) {
        warn <<- conditionMessage(w)
      }
      invokeRestart("muffleWarning")
    }
  )
  res$warning <- warn
  list(error = res$error, problems = check_outcome(case, a, before, res))
}

# Child process: runs a saved batch, collecting R's garbage now and then so
# that a damaged heap is noticed within the batch.
run_batch_file <- function(infile, outfile) {
  cases <- readRDS(infile)
  out <- vector("list", length(cases))
  progress <- paste0(outfile, ".at")
  for (i in seq_along(cases)) {
    # which case was running when the process died
    writeLines(as.character(i), progress)
    out[[i]] <- run_case(cases[[i]])
    if (i %% 16L == 0L) invisible(gc(verbose = FALSE))
  }
  invisible(gc(verbose = FALSE))
  saveRDS(out, outfile)
}

# ---- argument generators --------------------------------------------------

one <- function(v) v[[sample.int(length(v), 1L)]]
chance <- function(p) runif(1) < p

specials <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 1e-308, 5e-324, -0, 0,
              .Machine$double.xmax, 2^31, -2^31 - 1)

doubles <- function(len) {
  v <- switch(one(c("normal", "whole", "wide")),
    normal = rnorm(len),
    whole = as.double(sample(-3:3, len, replace = TRUE)),
    wide = rnorm(len) * 10^sample(-320:308, len, replace = TRUE)
  )
  if (len > 0L && chance(0.3)) {
    at <- sample.int(len, sample.int(len, 1L))
    v[at] <- sample(specials, length(at), replace = TRUE)
  }
  v
}

imax <- .Machine$integer.max
integers <- function(len) {
  sample(c(-2:5, NA, imax, -imax), len, replace = TRUE)
}

# A vector of `len` elements of one kind (R's atomic types, ALTREP ones,
# lists that do or do not convert, factors, pairlists).
vector_of <- function(len, kind) {
  switch(kind,
    double = doubles(len),
    integer = integers(len),
    logical = sample(c(TRUE, FALSE, NA), len, replace = TRUE),
    complex = complex(real = doubles(len),
                      imaginary = sample(c(0, 0, 1, NaN), len, replace = TRUE)),
    character = sample(c("1", "2.5", "-3", "a", NA, "Inf", "1e400", "0x1A",
                         " 7 ", ""), len, replace = TRUE),
    raw = as.raw(sample(0:255, len, replace = TRUE)),
    intseq = if (len > 0L && chance(0.5)) len:1L else seq_len(len),
    realseq = as.double(seq_len(len)),
    strseq = as.character(seq_len(len)),
    wrapped = .Internal(wrap_meta(one(list(doubles(len), seq_len(len),
                                           integers(len))), 0L, 0L)),
    factor = factor(sample(c("a", "b", "c"), len, replace = TRUE)),
    list = as.list(doubles(len)),
    badlist = lapply(seq_len(len), function(i) if (i %% 2L) 1:2 else "a"),
    # R reads long pairlists back recursively: keep them short
    pairlist = as.pairlist(as.list(integers(min(len, 1000L))))
  )
}
kinds <- c("double", "integer", "logical", "complex", "character", "raw",
           "intseq", "realseq", "strseq", "wrapped", "factor", "list",
           "badlist", "pairlist")

# A wild case may have any kind anywhere, sizes that disagree and odd
# objects; a tame one has kinds that convert and sizes that fit, so that it
# reaches the numeric work.
fuzz <- new.env()
fuzz$wild <- TRUE

# Mostly the storage type a position converts to, sometimes another kind.
pick_kind <- function(usual) {
  if (fuzz$wild) return(if (chance(0.7)) usual else one(kinds))
  switch(usual,
    double = one(c("double", "double", "double", "realseq", "wrapped",
                   "integer", "intseq", "logical")),
    integer = one(c("integer", "integer", "intseq", "wrapped", "double",
                    "logical"))
  )
}

setClass("FuzzDimmed", representation(dim = "integer"))

# Objects that are not vectors of numbers at all.
oddity <- function() {
  switch(sample.int(14L, 1L),
    NULL,
    sum,
    function(x) x,
    new.env(),
    globalenv(),
    quote(a),
    quote(a + b),
    expression(1, 2),
    y ~ x,
    getNativeSymbolInfo("calculate_norm", "blockmeans")$address,
    new("FuzzDimmed", dim = c(1L, 1L)),
    data.frame(a = 1:2, b = c(0.5, 1)),
    array(doubles(8L), c(2L, 2L, 2L)),
    array(doubles(3L), 3L)
  )
}

# An r x c matrix of a kind, or the vector unshaped when R refuses the dim.
matrix_of <- function(r, c, kind) {
  v <- vector_of(r * c, kind)
  m <- tryCatch({
    dim(v) <- c(r, c)
    v
  }, error = function(e) v)
  if (chance(0.1) && is.matrix(m)) {
    m <- tryCatch({
      dimnames(m) <- list(NULL, paste0("c", seq_len(c)))
      m
    }, error = function(e) m)
  }
  m
}

sizes_n <- c(0L, 1L, 1L, 2L, 3L, 5L, 17L, 64L)
sizes_p <- c(0L, 1L, 1L, 2L, 3L, 7L)
sizes_k <- c(0L, 1L, 1L, 2L, 3L, 5L)
# a size that is usually right and sometimes off by a little
near <- function(v) {
  if (fuzz$wild && chance(0.2)) max(0L, v + one(c(-1L, 1L, 2L))) else v
}

labels_for <- function(n, k, kind) {
  v <- if (k > 0L) sample.int(k, n, replace = TRUE) else rep(NA_integer_, n)
  if (n > 0L && chance(0.15)) {
    at <- sample.int(n, 1L)
    v[at] <- one(c(0L, -1L, k + 1L, NA_integer_, imax, -imax))
  }
  if (kind == "double") {
    v <- as.double(v)
    if (n > 0L && chance(0.2)) v[sample.int(n, 1L)] <- one(c(1.5, 1e10, NaN))
    v
  } else if (kind == "integer") {
    v
  } else {
    vector_of(n, kind)
  }
}

# Arguments of roughly matching shapes; then some are swapped for oddities
# and some positions made to hold one object.
gen_case <- function(routine) {
  fuzz$wild <- chance(0.5)
  n <- one(sizes_n)
  p <- one(sizes_p)
  k <- one(sizes_k)
  same_cl_nc <- routine == "dkmeans_Lloyd" && chance(0.06)
  if (same_cl_nc) k <- n
  if (chance(0.04)) {
    # many rows or columns and no elements: nothing may be read
    d <- one(list(c(0L, 100000L), c(100000L, 0L), c(0L, imax), c(imax, 0L)))
    n <- d[1]
    p <- d[2]
    k <- if (p > 0L) 0L else if (n > 0L) one(c(0L, 1L, 3L)) else 100000L
    same_cl_nc <- FALSE
    x <- matrix(numeric(0), n, p)
    norms <- numeric(if (n <= 100000L) n else 1L)
    centers <- matrix(numeric(0), k, p)
  } else {
    x <- matrix_of(n, p, pick_kind("double"))
    num_x <- is.numeric(x) && !is.factor(x) && is.matrix(x)
    norms <- if (num_x && chance(0.6)) {
      v <- sqrt(rowSums(unclass(x)^2))
      if (chance(0.2)) v * runif(length(v), 0.5, 2) else v
    } else {
      vector_of(near(n), pick_kind("double"))
    }
    centers <- if (num_x && n > 0L && k > 0L && chance(0.4)) {
      # centers taken from the rows: equal distances and exact hits
      unclass(x)[sample.int(n, k, replace = TRUE), , drop = FALSE]
    } else {
      matrix_of(if (same_cl_nc) k else near(k), near(p), pick_kind("double"))
    }
  }
  n_cl <- if (n <= 100000L) near(n) else 1L
  cl <- if (routine == "calculate_wss") {
    labels_for(n_cl, k, pick_kind("integer"))
  } else {
    vector_of(n_cl, pick_kind("integer"))
  }
  nc <- vector_of(near(k), pick_kind("integer"))
  a <- list(x = x, norms = norms, centers = centers, cl = cl,
            nc = nc)[arg_names[[routine]]]
  # any position may hold anything
  if (fuzz$wild) for (i in seq_along(a)) if (chance(0.1)) a[i] <- list(oddity())
  alias <- list()
  if (same_cl_nc) {
    # one integer vector as both labels and counts
    a$cl <- vector_of(n, one(c("integer", "intseq")))
    alias <- list(c(4L, 5L))
  } else if (fuzz$wild && chance(0.15)) {
    alias <- list(sort(sample.int(length(a), 2L)))
  }
  list(routine = routine, args = a, alias = alias)
}

# ---- the driver -----------------------------------------------------------

show_case <- function(case) {
  cat("routine:", case$routine, "\n")
  if (length(case$alias)) {
    nm <- arg_names[[case$routine]]
    for (pair in case$alias) cat("same object:", nm[pair], "\n")
  }
  a <- case$args
  for (nm in names(a)) {
    cat(nm, ": ", sep = "")
    txt <- capture.output(dput(a[[nm]], control = c("keepNA", "keepInteger", "showAttributes", "digits17")))
    txt <- paste(txt, collapse = " ")
    cat(if (nchar(txt) > 400) paste(substr(txt, 1, 400), "...") else txt,
        "\n")
  }
}

rscript <- file.path(R.home("bin"), "Rscript")
this_script <- normalizePath(sub("^--file=", "", grep("^--file=",
                                 commandArgs(FALSE), value = TRUE)[1]))

# Runs cases in a child process under a time limit. Returns list(status,
# results, log): results is NULL when the child died or timed out.
run_in_child <- function(cases, seconds) {
  dir <- tempfile("fuzz-batch-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  infile <- file.path(dir, "cases.rds")
  outfile <- file.path(dir, "results.rds")
  logfile <- file.path(dir, "log")
  saveRDS(cases, infile)
  # a sanitizer report of the child goes into its log
  asan <- Sys.getenv("ASAN_OPTIONS")
  env <- if (nzchar(asan)) {
    paste0("ASAN_OPTIONS=",
           shQuote(sprintf("%s:log_path=%s", asan, file.path(dir, "asan"))))
  }
  status <- system2("timeout", c("-s", "KILL", seconds, rscript, "--vanilla",
                                 shQuote(this_script), "--child",
                                 shQuote(infile), shQuote(outfile)),
                    stdout = logfile, stderr = logfile, env = env)
  log <- unlist(lapply(c(logfile, Sys.glob(file.path(dir, "asan.*"))),
                       readLines, warn = FALSE))
  results <- if (status == 0L && file.exists(outfile)) readRDS(outfile)
  at <- file.path(dir, "results.rds.at")
  at <- if (file.exists(at)) as.integer(readLines(at)) else 1L
  list(status = status, results = results, log = log, at = at)
}

# Why a run of one case failed, or NULL when it did not.
failure_of <- function(run) {
  if (is.null(run$results)) {
    if (run$status == 137L) "timed out" else
      sprintf("process died (status %d)", run$status)
  } else {
    p <- run$results[[1]]$problems
    if (length(p)) paste(p, collapse = "; ")
  }
}

load_package <- function() {
  lib <- Sys.getenv("BLOCKMEANS_TEST_LIB")
  if (!nzchar(lib)) {
    lib <- file.path(tempdir(), "lib")
    tools_dir <- dirname(this_script)
    if (system2("bash", c(shQuote(file.path(tools_dir, "build-lib.sh")),
                          shQuote(lib))) != 0L) {
      stop("could not install the package")
    }
    Sys.setenv(BLOCKMEANS_TEST_LIB = lib)
  }
  suppressPackageStartupMessages(library(blockmeans, lib.loc = lib))
}

main <- function() {
  if (!is.null(opt("child"))) {
    load_package()
    i <- match("--child", args)
    run_batch_file(args[[i + 1L]], args[[i + 2L]])
    return(invisible(0L))
  }
  load_package()
  if (!is.null(opt("replay"))) {
    cases <- readRDS(opt("replay"))
    if (!is.null(cases$routine)) cases <- list(cases)
    bad <- 0L
    for (case in cases) {
      show_case(case)
      r <- run_case(case)
      cat("outcome:", if (is.null(r$error)) "returned" else
        paste("R error:", r$error), "\n")
      if (length(r$problems)) {
        cat("problems:", r$problems, sep = "\n  ")
        bad <- bad + 1L
      }
    }
    quit(status = if (bad) 1L else 0L)
  }

  seed <- as.integer(opt("seed", as.integer(Sys.time()) %% 100000L))
  ncases <- as.integer(opt("cases", 3000L))
  only <- opt("only", routines)
  batch <- as.integer(opt("batch", 250L))
  cat(sprintf("fuzz: seed %d, %d cases per routine (replay: --seed %d --cases %d)\n",
              seed, ncases, seed, ncases))
  set.seed(seed)
  all_cases <- lapply(routines, function(r) replicate(ncases, gen_case(r),
                                                       simplify = FALSE))
  names(all_cases) <- routines
  keep_dir <- file.path(dirname(tempdir()), sprintf("blockmeans-fuzz-%d", seed))
  failures <- 0L
  keep <- function(obj, name) {
    dir.create(keep_dir, showWarnings = FALSE)
    file <- file.path(keep_dir, name)
    saveRDS(obj, file)
    cat("replay: Rscript tools/fuzz.R --replay", file, "\n")
  }
  error_of <- function(x) if (is.null(x$error)) NA_character_ else x$error
  for (r in only) {
    cases <- all_cases[[r]]
    errors <- rep(NA_character_, length(cases))
    report <- function(i, run) {
      failures <<- failures + 1L
      cat(sprintf("\n!! %s case %d: %s\n", r, i, failure_of(run)))
      show_case(cases[[i]])
      if (is.null(run$results)) cat(tail(run$log, 40), sep = "\n")
      keep(cases[[i]], sprintf("%s-%d.rds", r, i))
    }
    from <- 1L
    while (from <= length(cases)) {
      if (failures >= 10L) {
        cat("!! stopping after 10 failures\n")
        break
      }
      idx <- from:min(from + batch - 1L, length(cases))
      run <- run_in_child(cases[idx], 300)
      if (!is.null(run$results)) {
        errors[idx] <- vapply(run$results, error_of, "")
        for (j in seq_along(idx)) {
          if (length(run$results[[j]]$problems)) {
            report(idx[j], list(results = run$results[j]))
          }
        }
        from <- max(idx) + 1L
        next
      }
      # The process died or hung in case `at`: run it alone, and when it
      # passes alone, the cases before it one by one to find the culprit.
      at <- idx[min(run$at, length(idx))]
      found <- FALSE
      for (i in c(at, setdiff(idx[idx < at], at))) {
        single <- run_in_child(cases[i], 60)
        if (!is.null(single$results)) errors[i] <- error_of(single$results[[1]])
        if (is.null(failure_of(single))) next
        report(i, single)
        found <- TRUE
        break
      }
      if (!found) {
        failures <- failures + 1L
        cat(sprintf("\n!! %s cases %d-%d fail together (%s), none alone\n",
                    r, min(idx), at, failure_of(run)))
        cat(tail(run$log, 40), sep = "\n")
        keep(cases[min(idx):at], sprintf("%s-batch-%d.rds", r, min(idx)))
      }
      from <- at + 1L
    }
    top <- sort(table(errors, useNA = "no"), decreasing = TRUE)
    cat(sprintf("%s: %d cases, %d returned, %d R errors\n", r, length(cases),
                sum(is.na(errors)), sum(!is.na(errors))))
    for (m in head(names(top), 12)) {
      cat(sprintf("  %5d  %s\n", top[[m]], substr(gsub("\\s+", " ", m), 1, 90)))
    }
  }
  cat(sprintf("fuzz: seed %d, %s\n", seed,
              if (failures) sprintf("%d failures", failures) else "no failures"))
  quit(status = if (failures) 1L else 0L)
}

main()
