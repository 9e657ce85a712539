# The transport to R worker processes, and the worker side of it.
#
# Every reply says which process sent it (a token made once per process)
# and for which call and request; the caller takes each slot's reply only
# from the process that holds the slot (store_workers.R). A cluster whose
# nodes are not always served by the same process (mirai's) is therefore
# still answered right, and a call that reaches a process without the
# blocks fails naming the worker.
#
# Two transports carry the requests (a "link"):
# - workers that blockmeans starts (`workers = n`): its own wires
#   (sockets.cpp: a socket pair to each fork, a loopback connection to each
#   new R process, which proves a secret before it is sent anything), with
#   a per-request timeout and waits that a Ctrl-C ends, workers in their
#   own session (no terminal signals);
# - a cluster of the caller's (parallel's, mirai's): only parallel's public
#   functions (clusterApply(), clusterCall()).

#' @importFrom parallel clusterApply clusterCall
NULL

# Worker side: the requests that the layers above the transport serve on a
# worker (the worker store, store_workers.R), each a function of the
# request that returns the reply's value. They register here, so that the
# transport runs them without knowing them.
.served_ops <- new.env(parent = emptyenv())

serve_ops <- function(...) {
  ops <- list(...)
  for (op in names(ops)) assign(op, ops[[op]], envir = .served_ops)
  invisible(NULL)
}

serve_op <- function(op) {
  fun <- get0(op, envir = .served_ops, inherits = FALSE)
  if (is.null(fun)) .stop(sprintf("unknown request '%s'", op))
  fun
}
