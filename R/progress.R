# Progress reports for `trace = TRUE`. In an interactive session with cli
# installed they are a progress bar; otherwise one message per iteration
# (trace_iteration() in blockmeans.R). cli is only suggested, so it is
# reached through `cli::` behind use_bar() and never imported.
#
# The option `blockmeans.progress_bar` (TRUE or FALSE) overrides the
# interactive() test, e.g. to keep messages in an interactive session.

use_bar <- function() {
  isTRUE(getOption("blockmeans.progress_bar", interactive())) &&
    requireNamespace("cli", quietly = TRUE)
}

bar_format <- "{cli::pb_name}{cli::pb_bar} {cli::pb_percent} | {cli::pb_status}"

# The reporter fit_store() hands to lloyd_run(): NULL when nothing is to be
# reported, else a function called after every pass with
# (store, centers, iter, changed, start). The bar counts the passes of all
# starts, iter.max each; a start that converges early jumps to its end. The
# bar belongs to the frame `.envir` (the fit) and closes when it returns.
fit_progress <- function(trace, nstart, iter.max, .envir = parent.frame()) {
  if (!isTRUE(trace)) return(NULL)
  if (!use_bar()) return(trace_iteration)
  id <- cli::cli_progress_bar("k-means", total = nstart * iter.max,
                              format = bar_format, status = "",
                              .envir = .envir)
  function(store, centers, iter, changed, start) {
    s <- if (is.null(start)) 1L else start
    done <- (s - 1L) * iter.max + if (changed == 0L) iter.max else iter
    status <- sprintf("%siteration %d, %d changed",
                      if (nstart > 1L) sprintf("start %d/%d, ", s, nstart) else "",
                      iter, changed)
    cli::cli_progress_update(set = done, status = status, id = id,
                             .envir = .envir)
  }
}

# What elbow() reports: `step(i)` before the fit of the i-th k and `done()`
# after the last. With a bar, the bar counts the values of k and the fits
# themselves stay quiet; with messages, each fit is announced and reports its
# iterations (`fit_trace`).
elbow_progress <- function(trace, k, .envir = parent.frame()) {
  quiet <- function(...) invisible(NULL)
  if (!isTRUE(trace)) {
    return(list(fit_trace = FALSE, step = quiet, done = quiet))
  }
  if (!use_bar()) {
    return(list(fit_trace = TRUE,
                step = function(i) message(sprintf("k = %d", k[i])),
                done = quiet))
  }
  id <- cli::cli_progress_bar("elbow", total = length(k),
                              format = bar_format, status = "",
                              .envir = .envir)
  list(
    fit_trace = FALSE,
    step = function(i) {
      cli::cli_progress_update(set = i - 1L, id = id, .envir = .envir,
                               status = sprintf("fitting k = %d", k[i]))
    },
    done = function() {
      cli::cli_progress_update(set = length(k), id = id, .envir = .envir,
                               status = "done")
    }
  )
}
