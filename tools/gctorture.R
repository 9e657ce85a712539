# Calls the three native routines under gctorture(TRUE), so that R collects
# garbage at every allocation: an object the routine forgot to protect is
# freed and its memory reused at once. Each call is made twice, normally and
# under torture, on fresh arguments; the results and everything written into
# the arguments must be identical, and R must not report an unbalanced
# protection stack.
#
#   Rscript tools/gctorture.R
#   tools/sanitize.sh Rscript tools/gctorture.R   # freed memory that is
#                                                 # read again aborts
#
# The calls cover the conversions that make copies (each is an allocation
# while earlier copies must stay alive), the temporary of the Lloyd pass and
# the result vector of the sums of squares, and errors raised after copies
# were made. Blocks of 3 rows keep every vector inside R's own pages; blocks
# of 40 rows make R allocate them one by one, where the sanitizer sees a
# freed one being read. Uses the library in BLOCKMEANS_TEST_LIB, or installs
# the checkout into a temporary one.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1])
lib <- Sys.getenv("BLOCKMEANS_TEST_LIB")
if (!nzchar(lib)) {
  lib <- file.path(tempdir(), "lib")
  if (system2("bash", c(shQuote(file.path(dirname(script), "build-lib.sh")),
                        shQuote(lib))) != 0L) {
    stop("could not install the package")
  }
}
suppressPackageStartupMessages(library(blockmeans, lib.loc = lib))
# compiling a closure under torture would take minutes
invisible(compiler::enableJIT(0))

norm <- function(a) .Call("calculate_norm", a$x, a$norms, PACKAGE = "blockmeans")
lloyd <- function(a) {
  .Call("dkmeans_Lloyd", a$x, a$norms, a$centers, a$cl, a$nc,
        PACKAGE = "blockmeans")
}
wss <- function(a) .Call("calculate_wss", a$x, a$centers, a$cl, PACKAGE = "blockmeans")

# Fresh arguments for one call: an n x 2 block in two groups, k = 2.
block <- function(n) {
  x <- cbind(c(rep(0, n %/% 2), rep(10, n - n %/% 2)), seq_len(n) / n)
  list(x = x, norms = sqrt(rowSums(x^2)), centers = x[c(1, n), ],
       cl = integer(n), nc = integer(2L))
}

# Each case: which routine, and how to change the fresh arguments.
cases <- list(
  "norms in place" = list(norm, function(a) { a$norms <- numeric(nrow(a$x)); a }),
  "norms from integer and logical copies" = list(norm, function(a) {
    a$x <- a$x > 1
    a$norms <- integer(nrow(a$x))
    a
  }),
  "norms from a list and characters" = list(norm, function(a) {
    storage.mode(a$x) <- "character"
    a$norms <- as.list(numeric(nrow(a$x)))
    a
  }),
  "norms of a wrapped ALTREP block" = list(norm, function(a) {
    x <- .Internal(wrap_meta(as.double(seq_len(2L * nrow(a$x))), 0L, 0L))
    dim(x) <- dim(a$x)
    a$x <- x
    a$norms <- numeric(nrow(x))
    a
  }),
  "norms error after copies" = list(norm, function(a) {
    storage.mode(a$x) <- "integer"
    a$norms <- integer(1L)
    a
  }),
  "pass in place" = list(lloyd, identity),
  "pass on copies of every argument" = list(lloyd, function(a) {
    storage.mode(a$x) <- "integer"
    a$norms <- as.integer(a$norms)
    storage.mode(a$centers) <- "integer"
    a$cl <- as.double(a$cl)
    a$nc <- as.double(a$nc)
    a
  }),
  "pass with ALTREP labels" = list(lloyd, function(a) {
    a$cl <- seq_len(nrow(a$x))
    a
  }),
  "pass with one vector as labels and counts" = list(lloyd, function(a) {
    a$centers <- a$x + 0.5
    a$cl <- integer(nrow(a$x))
    a$nc <- a$cl
    a
  }),
  "pass with rows that fit no center" = list(lloyd, function(a) {
    a$x[1, 1] <- NaN
    a$x[2, 2] <- Inf
    a
  }),
  "pass error after copies" = list(lloyd, function(a) {
    a$cl <- as.double(a$cl)
    a$nc <- logical(3L)
    a
  }),
  "pass error with no centers" = list(lloyd, function(a) {
    a$centers <- a$centers[0, , drop = FALSE]
    a$nc <- integer(0)
    a
  }),
  "sums of squares" = list(wss, function(a) {
    a$cl <- rep(1:2, length.out = nrow(a$x))
    a
  }),
  "sums of squares on copies, NA labels" = list(wss, function(a) {
    storage.mode(a$x) <- "integer"
    storage.mode(a$centers) <- "integer"
    a$cl <- as.double(rep(c(1, NA, 2), length.out = nrow(a$x)))
    a
  }),
  "sums of squares error on a label" = list(wss, function(a) {
    a$cl <- rep(3L, nrow(a$x))
    a
  })
)

tortured <- function(routine, a) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  routine(a)
}

# Runs a call and returns its result, or its error message, with the
# arguments afterwards and any warning about the protection stack.
outcome <- function(routine, a, torture) {
  imbalance <- NULL
  value <- withCallingHandlers(
    tryCatch(if (torture) tortured(routine, a) else routine(a),
             error = function(e) paste("error:", conditionMessage(e))),
    warning = function(w) {
      if (grepl("stack imbalance", conditionMessage(w))) {
        imbalance <<- conditionMessage(w)
      }
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, args = a, imbalance = imbalance)
}

grid <- expand.grid(case = names(cases), n = c(3L, 40L),
                    stringsAsFactors = FALSE)

# One call, in this process: prints "ok" or what differs.
run_one <- function(i) {
  routine <- cases[[grid$case[i]]][[1]]
  make <- function() cases[[grid$case[i]]][[2]](block(grid$n[i]))
  ref <- outcome(routine, make(), FALSE)
  got <- outcome(routine, make(), TRUE)
  if (identical(ref, got) && is.null(got$imbalance)) {
    cat("ok\n")
  } else {
    str(list(normal = ref, torture = got))
  }
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2L && args[1] == "--one") {
  run_one(as.integer(args[2]))
  quit(status = 0L)
}

# Every call in a process of its own under a time limit: a call that
# damaged R's heap may crash it or make it hang.
Sys.setenv(BLOCKMEANS_TEST_LIB = lib)
failed <- 0L
for (i in seq_len(nrow(grid))) {
  out <- suppressWarnings(system2(
    "timeout", c("-s", "KILL", "120", file.path(R.home("bin"), "Rscript"),
                 "--vanilla", shQuote(script), "--one", i),
    stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  ok <- is.null(status) && identical(out, "ok")
  why <- if (ok) "ok" else if (identical(status, 137L)) "HUNG" else "FAIL"
  cat(sprintf("%-4s n = %-3d %s\n", why, grid$n[i], grid$case[i]))
  if (!ok) {
    failed <- failed + 1L
    cat(tail(out, 30), sep = "\n")
  }
}
cat(sprintf("gctorture: %d calls, %d failed\n", nrow(grid), failed))
quit(status = if (failed) 1L else 0L)
