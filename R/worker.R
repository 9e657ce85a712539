# Everything that runs on a worker process: the request loop of workers
# that blockmeans starts, the entry point of a caller's cluster, and the
# per-call table of slots that requests run store methods on (the worker
# store, store_workers.R, opens the slots and registers the requests it
# serves: the transport calls into no store or source).

# Worker side: the state of each call this process serves, by call id (an
# environment holding the call's slots and the last request served).
.worker_state <- new.env(parent = emptyenv())

# Worker side: this process's token.
.worker_self <- new.env(parent = emptyenv())

# What a caller's cluster is sent as the function to run: a few hundred
# bytes that reach the package installed on the worker by name (loaded
# once per process) and call run_request() there, so that a request
# carries only its data and arguments. It lives in the base environment so
# that it unserializes on a worker that lacks the package, which it then
# reports as a reply.
remote_op <- function(req) {
  if (!requireNamespace("blockmeans", quietly = TRUE)) {
    return(list(kind = "error", id = req$id, seq = req$seq, pid = Sys.getpid(),
                token = NULL, message = sprintf(
      "the package blockmeans is not installed here (library paths: %s)",
      paste(.libPaths(), collapse = ", "))))
  }
  get0("cluster_request", envir = asNamespace("blockmeans"), inherits = FALSE,
       ifnotfound = function(req) list(
         kind = "error", id = req$id, seq = req$seq, pid = Sys.getpid(),
         token = NULL, message = sprintf(
           "the blockmeans installed here (%s) is not the caller's",
           getNamespaceVersion("blockmeans"))))(req)
}
environment(remote_op) <- baseenv()

# A request from a caller's cluster. The first one turns TCP_NODELAY on
# for this process's connection to the caller (the caller does it for its
# end, cluster_link()), so that a reply of more than 4 KB is not held back
# some 40 ms: a socket cluster made without the no-delay option then runs
# as fast as one made with it.
cluster_request <- function(req) {
  if (is.null(.worker_self$no_delay)) {
    ports <- socket_ports("->")
    .worker_self$no_delay <- sum(vapply(ports, function(p) {
      .Call("socket_no_delay", p, FALSE, PACKAGE = "blockmeans")
    }, integer(1)))
  }
  run_request(req)
}

# Runs a request on a worker. Errors and interrupts come back as replies,
# so that every request is answered and a caller's cluster stays in step.
# A "swallow" request gives no reply at all (parallel's worker loop drops a
# request ended by an interrupt): it puts a cluster whose node has one
# reply too many back in step.
run_request <- function(req) {
  if (identical(req$op, "swallow")) {
    signalCondition(structure(class = c("interrupt", "condition"), list()))
    return(NULL)
  }
  # an error keeps its classes and fields (condition_parts()), so that the
  # caller signals it again as it was raised here
  fail <- function(message, condition = NULL) {
    list(kind = "error", message = message, condition = condition,
         id = req$id, seq = req$seq, pid = Sys.getpid(), token = NULL)
  }
  tryCatch(serve_request(req),
           error = function(e) fail(conditionMessage(e), condition_parts(e)),
           interrupt = function(e) fail("interrupted"))
}

worker_token <- function() {
  if (is.null(.worker_self$token)) {
    .worker_self$token <- sprintf("%s/%d/%s", Sys.info()[["nodename"]],
                                  Sys.getpid(),
                                  format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  }
  .worker_self$token
}

# A request: list(op, id, seq, ...): the transport's own (ping, guard,
# open, close, run: a store method on the call's slots), or one that the
# store layer serves (serve_ops(); "open" makes a call's slot). The reply: list(kind, token, pid, id,
# seq, value) with kind "ok", "dup" (this process already served request
# `seq` of the call; for its last request, the value it gave then), "none"
# (it holds nothing of the call) or "error". Asking again for the last
# request therefore gets its answer without running it twice, which a
# caller needs when a lost worker made it lose the others' replies.
serve_request <- function(req) {
  reply <- function(kind, value = NULL) {
    list(kind = kind, token = worker_token(), pid = Sys.getpid(),
         id = req$id, seq = req$seq, value = value)
  }
  switch(req$op,
    ping = reply("ok"),
    # the first request of a call: from here on until the last call on this
    # process is closed, it ignores SIGINT (signals.cpp), so that a Ctrl-C
    # for the caller's process group cannot cut a request or a reply short
    guard = {
      .Call("worker_ignore_interrupts", TRUE, PACKAGE = "blockmeans")
      reply("ok")
    },

    # a fork opened its share when it started: that reply, once
    open = if (isTRUE(req$inherited)) {
      early <- .worker_self$early
      .worker_self$early <- NULL
      if (is.null(early) || (!identical(early$kind, "error") && !identical(early$id, req$id))) {
        .stop("this worker was not started with blocks of this call")
      }
      early$seq <- req$seq
      early
    } else {
      info <- serve_op("open")(req)
      .Call("worker_ignore_interrupts", TRUE, PACKAGE = "blockmeans")
      reply("ok", info)
    },
    close = {
      here <- intersect(req$ids, ls(.worker_state))
      # a streamed slot removes its spill
      for (id in here) for (s in .worker_state[[id]]$slots) try(s$close(), silent = TRUE)
      rm(list = here, envir = .worker_state)
      if (!length(ls(.worker_state)) && !isTRUE(.worker_self$forked)) {
        .Call("worker_ignore_interrupts", FALSE, PACKAGE = "blockmeans")
      }
      reply("ok", here)
    },
    run = {
      st <- .worker_state[[req$id]]
      if (is.null(st)) return(reply("none"))
      if (req$seq == st$seq) return(reply("dup", st$last))
      if (req$seq < st$seq) return(reply("dup"))
      st$seq <- req$seq
      st$last <- NULL
      keys <- if (is.null(req$slot_args)) names(st$slots) else
        intersect(names(req$slot_args), names(st$slots))
      out <- lapply(keys, function(key) {
        args <- if (is.null(req$slot_args)) req$args else req$slot_args[[key]]
        do.call(st$slots[[key]][[req$method]], args)
      })
      st$last <- stats::setNames(out, keys)
      reply("ok", st$last)
    },
    reply("ok", serve_op(req$op)(req)))
}

# The loop of a worker that blockmeans started as a new R process:
# connects back to the caller (on this machine), proves the secret and
# serves requests until the caller closes the connection (or goes away).
worker_main <- function() {
  port <- as.integer(Sys.getenv("BLOCKMEANS_WORKER_PORT"))
  path <- Sys.getenv("BLOCKMEANS_WORKER_KEY")
  Sys.unsetenv(c("BLOCKMEANS_WORKER_PORT", "BLOCKMEANS_WORKER_KEY"))
  key <- readBin(path, "raw", 64L)
  # the secret and the pid in one write, so that they arrive together
  hello <- c(key, writeBin(Sys.getpid(), raw()))
  wire <- if (.Platform$OS.type == "windows") {
    con <- do.call(socketConnection, c(
      list(host = "127.0.0.1", port = port, blocking = TRUE, open = "a+b",
           timeout = 30 * 24 * 3600), no_delay()))
    writeBin(hello, con)
    con_wire(con)
  } else {
    fd <- .Call("wire_connect", port, PACKAGE = "blockmeans")
    .Call("wire_write", fd, hello, 60, PACKAGE = "blockmeans")
    fd_wire(fd)
  }
  worker_loop(wire)
}

# Serves the requests that come on `wire` until the caller closes it, says
# "quit" or goes away.
worker_loop <- function(wire) {
  forever <- 30 * 24 * 3600
  repeat {
    req <- tryCatch(wire$recv(forever), error = function(e) NULL)
    if (is.null(req) || identical(req$op, "quit")) break
    if (inherits(try(wire$send(run_request(req), forever), silent = TRUE), "try-error")) break
  }
  wire$close()
  invisible(NULL)
}

# A worker that is a fork of the caller (start_workers()), from the fork
# on. It goes to a session of its own (a terminal's Ctrl-C for the caller
# does not reach it; the caller's interrupt ends the call, and the caller
# then ends its workers) and ignores SIGINT, forgets the worker state it
# inherited, closes the caller's ends of the socket pairs it inherited
# (`others`: so that each worker sees its wire end when the caller closes
# it) and keeps its warnings and messages to itself (the caller's calling
# handlers, inherited with its stack, are not run here). It talks to the
# caller over its end `fd` of a socket pair made before the fork: nothing
# listens on a port. `preload`, when given, makes the request that opens
# this worker's share of the blocks (or NULL) from the inherited memory;
# the reply is kept for the caller's "open" request. Then it says it is
# ready (its pid). It never returns to the caller's code: the fork ends in
# parallel::mcexit() (no exit handler run, no connection of the caller's
# flushed or closed).
fork_main <- function(fd, others, preload) {
  .Call("worker_detach", PACKAGE = "blockmeans")
  # ignored first, so that a SIGINT held back since the fork is dropped,
  # not delivered, when the caller's hold ends here; then held back again
  .Call("worker_ignore_interrupts", TRUE, PACKAGE = "blockmeans")
  .Call("worker_block_interrupts", FALSE, NULL, PACKAGE = "blockmeans")
  .Call("worker_ignore_interrupts", TRUE, PACKAGE = "blockmeans")
  .worker_self$forked <- TRUE
  .worker_self$token <- NULL
  .worker_self$early <- NULL
  rm(list = ls(.worker_state), envir = .worker_state)
  for (other in others) .Call("wire_close", other, PACKAGE = "blockmeans")
  withCallingHandlers({
    req <- if (!is.null(preload)) tryCatch(preload(), error = function(e) e)
    .worker_self$early <- if (inherits(req, "error")) {
      list(kind = "error", message = conditionMessage(req),
           condition = condition_parts(req), pid = Sys.getpid())
    } else if (!is.null(req)) run_request(req)
    .Call("wire_write", fd, writeBin(Sys.getpid(), raw()), 60, PACKAGE = "blockmeans")
    worker_loop(fd_wire(fd))
  }, warning = function(w) invokeRestart("muffleWarning"),
  message = function(m) invokeRestart("muffleMessage"))
  invisible(NULL)
}
