# Every option blockmeans reads, with its default and its check, read
# through bm_option(); ?blockmeans_options lists them, with the environment
# variables (tools/check-options.R fails when code reads one it does not
# list).

is_flag <- function(v) isTRUE(v) || isFALSE(v)

is_number <- function(v, min, max = Inf) {
  is.numeric(v) && length(v) == 1L && !is.na(v) && v >= min && v <= max
}

# name = list(default, check (TRUE when the value is usable), what a usable
# value is, for the error)
bm_options <- list(
  blockmeans.prune = list(TRUE, is_flag, "TRUE or FALSE"),
  blockmeans.skip_unchanged = list(TRUE, is_flag, "TRUE or FALSE"),
  blockmeans.fork = list(TRUE, is_flag, "TRUE or FALSE"),
  blockmeans.fread = list(TRUE, is_flag, "TRUE or FALSE"),
  blockmeans.progress_bar = list(quote(interactive()), is_flag, "TRUE or FALSE"),
  blockmeans.threads = list(NULL, function(v) is.null(v) || isTRUE(is_whole(v, 1, 1024)) && length(v) == 1L,
                            "NULL or a whole number from 1 to 1024"),
  blockmeans.worker_timeout = list(3600, function(v) is_number(v, 0) && v > 0,
                                   "a positive number of seconds"),
  blockmeans.probe_timeout = list(10, function(v) is_number(v, 0) && v > 0,
                                  "a positive number of seconds"),
  blockmeans.worker_port = list(NULL, function(v) is.null(v) || length(v) == 1L && isTRUE(is_whole(v, 1, 65535)),
                                "NULL or a port number from 1 to 65535"),
  blockmeans.print_labels = list(1000L, function(v) is_number(v, 0) && v == round(v),
                                 "a whole number of at least 0, or Inf"),
  blockmeans.isa = list(NULL, function(v) is.null(v) || is.character(v) && length(v) == 1L && !is.na(v),
                        "NULL, \"auto\" or the name of a kernel path")
)

# The value of the option `name` (one of bm_options), its default when it
# is not set, else an error naming the option and what it must be.
bm_option <- function(name) {
  entry <- bm_options[[name]]
  if (is.null(entry)) stop(sprintf("unknown option '%s'", name), call. = FALSE)
  value <- getOption(name)
  if (is.null(value)) return(eval(entry[[1L]]))
  if (!entry[[2L]](value)) {
    .stop(sprintf("the option '%s' must be %s", name, entry[[3L]]))
  }
  value
}

#' Options and environment variables read by blockmeans
#'
#' Set an option with `options()`, for example
#' `options(blockmeans.prune = FALSE)`; an option that is not set takes its
#' default. A value that blockmeans cannot use stops a fit with an error
#' naming the option.
#'
#' @section Options:
#' \describe{
#'   \item{`blockmeans.threads`}{The number of threads of a fit in this
#'     process when `threads` is not given (a whole number from 1 to
#'     1024); set by [blockmeans_threads()]. Default: the cores the process may use.}
#'   \item{`blockmeans.prune`}{`FALSE` computes every distance in every
#'     pass, in place of skipping those of rows whose label provably cannot
#'     change. The result is the same, bit for bit. Default `TRUE`.}
#'   \item{`blockmeans.skip_unchanged`}{`FALSE` takes the sums of every
#'     cluster in every pass, in place of keeping the center of a cluster
#'     that no row entered or left since the previous pass. The result is
#'     the same, bit for bit. Default `TRUE`.}
#'   \item{`blockmeans.isa`}{The instruction set of the kernels: `"auto"`
#'     (the widest this processor runs) or the name of one kernel path it
#'     runs. Every path gives the same bits. Default `"auto"`.}
#'   \item{`blockmeans.fork`}{Whether the workers blockmeans starts are
#'     forks of this process (where R has fork, not on Windows). `FALSE`
#'     starts fresh R processes instead, which load the package themselves.
#'     Default `TRUE`.}
#'   \item{`blockmeans.worker_timeout`}{The seconds a worker that
#'     blockmeans started may take to answer one request before it is
#'     taken as lost (a positive number, at most 30 days). Default 3600.}
#'   \item{`blockmeans.probe_timeout`}{The seconds a node of a caller's
#'     cluster may take to answer the probe that puts it back in step after
#'     a failed or interrupted request (a positive number); a node that does
#'     not answer is reported as unusable. Default 10.}
#'   \item{`blockmeans.worker_port`}{The port on which this process waits
#'     for the new R processes it starts as workers to connect back (a whole
#'     number from 1 to 65535; forks need none). Default `NULL`: a free port
#'     the system picks.}
#'   \item{`blockmeans.fread`}{`FALSE` reads CSV and TSV block files with
#'     R's own reader, even where data.table is installed; both give the
#'     same blocks and errors. Default `TRUE`.}
#'   \item{`blockmeans.progress_bar`}{`FALSE` prints a message per start
#'     in place of the progress bar of `trace = TRUE`. Default
#'     `interactive()`.}
#'   \item{`blockmeans.print_labels`}{How many labels `print()` of a fit
#'     shows at most (a whole number, or `Inf` for all); the rest are
#'     counted. Default 1000.}
#' }
#'
#' @section Environment variables:
#' \describe{
#'   \item{`OMP_THREAD_LIMIT`, `OMP_NUM_THREADS`}{A whole number caps the
#'     default number of threads.}
#'   \item{`_R_CHECK_LIMIT_CORES_`}{Set (and not `"false"`), as by
#'     `R CMD check --as-cran`: the default number of threads is at most 2.}
#'   \item{`BLOCKMEANS_WORKER_PORT`, `BLOCKMEANS_WORKER_KEY`}{Set by
#'     blockmeans for the fresh R processes it starts as workers (the port
#'     to connect back to and the file holding the secret to prove); the
#'     worker removes them at once. Not for users to set.}
#'   \item{`TMPDIR`}{Set for the fresh R processes blockmeans starts as
#'     workers to a directory of this process's temporary directory, removed
#'     when they are stopped, so that they leave no temporary files behind.}
#'   \item{`R_LIBS`}{Given to those processes as this process's library
#'     paths, so that they load the same blockmeans; restored afterwards.}
#' }
#'
#' @name blockmeans_options
#' @examples
#' old <- options(blockmeans.prune = FALSE)
#' fit <- blockmeans(iris[1:4], centers = 3)
#' options(old)
NULL
