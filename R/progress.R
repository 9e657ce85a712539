# Progress reports for `trace = TRUE`. In an interactive session with cli
# installed they are a progress bar; otherwise one message per iteration
# (trace_iteration() in fit.R). cli is only suggested, so it is
# reached through `cli::` behind use_bar() and never imported.
#
# The option `blockmeans.progress_bar` (TRUE or FALSE) overrides the
# interactive() test, e.g. to keep messages in an interactive session.

use_bar <- function() {
  bm_option("blockmeans.progress_bar") &&
    requireNamespace("cli", quietly = TRUE)
}

bar_format <- "{cli::pb_name}{cli::pb_bar} {cli::pb_percent} | {cli::pb_status}"

# The reporter fit_store() hands to lloyd_run(): NULL when nothing is to be
# reported, else a function called after every pass with
# (store, centers, iter, changed, start, done, ss, previous, stopped): ss
# and previous the total within-cluster SS after this iteration and the one
# before, stopped how the run stopped (see lloyd_run()). Level 1 is a bar, or a
# message at the end of each start; level 2 a message for every iteration
# (also in an interactive session). The bar counts the passes of all
# starts, iter.max each; a start that ends early jumps to its end. The bar
# belongs to the frame `.envir` (the fit) and closes when it returns.
fit_progress <- function(trace, nstart, iter.max, .envir = parent.frame()) {
  if (trace < 1L) return(NULL)
  if (trace >= 2L) return(trace_iteration)
  if (!use_bar()) return(trace_start)
  # in doubles: the product of two counts can pass R's integers
  id <- cli::cli_progress_bar("k-means", total = as.double(nstart) * iter.max,
                              format = bar_format, status = "",
                              .envir = .envir)
  function(store, centers, iter, changed, start, done, ...) {
    s <- if (is.null(start)) 1L else start
    at <- (s - 1) * as.double(iter.max) + if (done) iter.max else iter
    of <- if (nstart > 1L) sprintf("start %d/%d, ", s, nstart) else ""
    status <- fit_status("k-means", c(
      sprintf("%siteration %d, %d changed", of, iter, changed),
      sprintf("%siteration %d", of, iter),
      if (nstart > 1L) sprintf("%d/%d, %d", s, nstart, iter)))
    cli::cli_progress_update(set = at, status = status, id = id,
                             .envir = .envir)
  }
}

# The first of the statuses, longest first, that fits on the bar's line
# after the name, the bar and the percentage (cli cuts a line at the
# console's width), or "" when none does.
fit_status <- function(name, statuses, width = cli::console_width()) {
  room <- width - nchar(name) - nchar(" ") - 31L - nchar(" 100% | ")
  fits <- statuses[nchar(statuses) <= room]
  if (length(fits)) fits[1L] else ""
}

# What elbow() reports: `step(i)` before the fit of the i-th k and `done()`
# after the last. At level 1 with a bar, the bar counts the values of k and
# the fits themselves stay quiet; otherwise each fit is announced and
# reports at the same level (`fit_trace`).
elbow_progress <- function(trace, k, .envir = parent.frame()) {
  quiet <- function(...) invisible(NULL)
  if (trace < 1L) {
    return(list(fit_trace = 0L, step = quiet, done = quiet))
  }
  if (trace >= 2L || !use_bar()) {
    return(list(fit_trace = trace,
                step = function(i) message(sprintf("k = %d", k[i])),
                done = quiet))
  }
  id <- cli::cli_progress_bar("elbow", total = length(k),
                              format = bar_format, status = "",
                              .envir = .envir)
  list(
    fit_trace = 0L,
    step = function(i) {
      cli::cli_progress_update(set = i - 1L, id = id, .envir = .envir,
                               status = fit_status("elbow", sprintf("fitting k = %d", k[i])))
    },
    done = function() {
      cli::cli_progress_update(set = length(k), id = id, .envir = .envir,
                               status = fit_status("elbow", "done"))
    }
  )
}
