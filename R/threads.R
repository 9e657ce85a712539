# Threads of the passes in this process (and in each worker process).

#' Number of threads of the passes
#'
#' The passes over a block run on several threads of the R process. The
#' results do not depend on the number of threads, bit for bit: each row is
#' labelled by one thread, and every sum takes its rows in row order on one
#' thread.
#'
#' `blockmeans_threads()` gives the number of threads used when `threads`
#' is not given: the option `blockmeans.threads` when it is set, else the
#' logical cores this R process may run on (its CPU affinity, as `taskset`
#' or a container sets it); at most `OMP_THREAD_LIMIT` and
#' `OMP_NUM_THREADS` when those environment variables are set, and at most
#' 2 under `R CMD check` (where `_R_CHECK_LIMIT_CORES_` is set).
#'
#' With `workers`, the passes run on one thread in each worker unless
#' `threads` is given; then each worker runs that many.
#'
#' @param threads A whole number from 1 to 1024 to set the option
#'   `blockmeans.threads` for this session, or `NULL` to unset it. A number
#'   above the core count is run as asked (a block gives each thread at
#'   least 256 rows, so small blocks use fewer).
#' @return The number of threads used when `threads` is not given; when
#'   setting, the previous number, invisibly.
#' @examples
#' blockmeans_threads()
#' old <- blockmeans_threads(1)
#' blockmeans_threads(NULL)
#' @export
blockmeans_threads <- function(threads) {
  if (missing(threads)) return(default_threads())
  old <- default_threads()
  if (!is.null(threads)) threads <- check_threads(threads)
  options(blockmeans.threads = threads)
  invisible(old)
}

default_threads <- function() {
  opt <- getOption("blockmeans.threads")
  n <- if (!is.null(opt)) {
    check_threads(opt, "option 'blockmeans.threads'")
  } else {
    .driver_cores()
  }
  for (v in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    limit <- suppressWarnings(as.integer(Sys.getenv(v)))
    if (!is.na(limit) && limit >= 1L) n <- min(n, limit)
  }
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) n <- min(n, 2L)
  as.integer(n)
}

check_threads <- function(threads, arg = "'threads'") {
  check_whole(threads, arg, max = 1024L)
}

# The threads of a call: as given, else 1 with workers, else the default.
resolve_threads <- function(threads, workers) {
  if (!is.null(threads)) return(check_threads(threads))
  if (!is.null(workers)) 1L else default_threads()
}
