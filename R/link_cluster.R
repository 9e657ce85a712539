# The link to a cluster of the caller's (parallel's, mirai's): only
# parallel's public functions, with its bookkeeping to survive a lost node
# and a Ctrl-C.

# Caller side: numbers the calls of this process, for their ids; and the
# clusters of the caller's with calls open or replies possibly unread.
.calls <- new.env(parent = emptyenv())
.calls$clusters <- list()

# The copy of remote_op() that is sent, made once per session without the
# byte code the package's functions are compiled to (which would make it
# twenty times bigger, and a request more than the 4 KB a socket
# connection sends at once).
shipped_op <- function() {
  if (is.null(.calls$op)) {
    .calls$op <- eval(call("function", formals(remote_op), body(remote_op)), baseenv())
  }
  .calls$op
}

# The ports of this process's socket connections whose description starts
# with `way` ("->" for connections it opened, "<-" for those it accepted).
socket_ports <- function(way, cons = NULL) {
  if (is.null(cons)) {
    cons <- lapply(getAllConnections(), function(i) {
      tryCatch(getConnection(i), error = function(e) NULL)
    })
  }
  desc <- as.character(unlist(lapply(cons, function(con) tryCatch({
    s <- summary(con)
    if (identical(s$class, "sockconn")) s$description
  }, error = function(e) NULL))))
  desc <- desc[startsWith(desc, way)]
  unique(as.integer(sub("^.*:([0-9]+)$", "\\1", desc[grepl(":[0-9]+$", desc)])))
}

# The link to a cluster given as `workers`, through parallel's public
# functions. The cluster's own options apply (give makePSOCKcluster() a
# `timeout` for a limit on each reply). A request ended by an interrupt on
# the caller may leave a reply unread on a socket cluster's node: the node
# is noted, and put back in step (and the calls left open there closed)
# when this call closes or, failing that, when the next call uses the
# cluster.
cluster_link <- function(cl) {
  # mirai's nodes are served by any of its processes, and its cluster
  # cannot be subset: every request goes to every node
  pinned <- !inherits(cl, "miraiCluster")
  sock <- inherits(cl, "SOCKcluster")
  book <- cluster_book(cl)
  # TCP_NODELAY on this end of a socket cluster's connections (the workers
  # turn it on at theirs, cluster_request())
  if (sock) {
    for (p in socket_ports("<-", lapply(cl, `[[`, "con"))) {
      .Call("socket_no_delay", p, TRUE, PACKAGE = "blockmeans")
    }
  }
  recover_cluster(book)
  dead <- logical(length(cl))
  interrupted <- FALSE
  name <- function(w) {
    host <- cl[[w]]$host
    if (is.null(host)) sprintf("worker %d", w) else sprintf("worker %d (%s)", w, host)
  }
  nodes <- function(ws) if (identical(ws, seq_along(cl))) cl else cl[ws]
  # An interrupt may leave replies unread (noted here, read by
  # resync_node()). The workers ignore SIGINT while a call is open on them
  # (serve_request()), so a Ctrl-C for the whole process group does not cut
  # their messages short. On this side a Ctrl-C is held back during the
  # round (R's socket reads and writes end on it, suspendInterrupts() does
  # not hold them), so that it comes between messages; when the round is
  # not over a second after it, it is let through: a message it cuts short
  # leaves that node unreadable, which resync_node() then reports.
  apply_round <- function(ws, reqs) {
    withCallingHandlers(
      if (pinned) {
        r <- holding_interrupts(parallel::clusterApply(nodes(ws), reqs, shipped_op()))
        if (sock) note_pids(book, ws, r)
        r
      } else mirai_apply(cl, reqs),
      interrupt = function(e) {
        interrupted <<- TRUE
        if (sock) book$unknown[ws] <- TRUE
      })
  }
  # With `survive` (a pinned socket cluster), a node found lost after a
  # failed round gets a lost_reply() and the request is asked again of the
  # others (in step again after the probe): a worker answers a repeated
  # request with the reply it gave (serve_request()), so none runs it twice.
  round <- function(ws, make_req, stream = FALSE, survive = FALSE) {
    if (!pinned) ws <- seq_along(cl)
    for (w in ws) {
      if (dead[w]) worker_lost(sprintf("%s stopped responding earlier in this call", name(w)))
      if (book$broken[w]) worker_lost(unreadable_message(name(w), book$why[w]))
      # a reply may be left unread by an interrupt: in step first
      if (book$unknown[w]) {
        why <- resync_node(book, w)
        if (!is.null(why)) {
          dead[w] <<- TRUE
          worker_lost(unreadable_message(name(w), why))
        }
      }
    }
    r <- tryCatch({
      if (stream && pinned) {
        # blocks from memory go one worker at a time, so that the caller
        # never holds a second copy of more than one worker's share
        unlist(lapply(ws, function(w) apply_round(w, list(make_req(w)))),
               recursive = FALSE)
      } else {
        apply_round(ws, lapply(ws, make_req))
      }
    }, error = function(e) e)
    if (!inherits(r, "error")) return(r)
    # which node failed: a probe of each (it also puts the others in step)
    if (sock) {
      book$unknown[ws] <- TRUE
      lost <- vector("list", length(ws))
      for (i in seq_along(ws)) {
        w <- ws[i]
        why <- resync_node(book, w)
        if (!is.null(why)) {
          dead[w] <<- TRUE
          if (!survive || !pinned) worker_lost(lost_message(name(w), why))
          lost[[i]] <- lost_reply(why)
        }
      }
      if (survive && pinned && !all(vapply(lost, is.null, logical(1)))) {
        out <- lost
        ask <- which(vapply(lost, is.null, logical(1)))
        if (length(ask)) out[ask] <- round(ws[ask], make_req, stream, survive = TRUE)
        return(out)
      }
    }
    worker_lost(sprintf("a worker of the cluster stopped responding (%s)",
                        conditionMessage(r)))
  }
  # after an interrupt nothing is asked of the cluster (a node may be one
  # that stopped answering): its nodes are put in step, and the call closed
  # on them, when the cluster is next used
  close <- function() {
    if (interrupted) keep_book(book) else recover_cluster(book)
    invisible(NULL)
  }
  list(size = length(cl), pinned = pinned, owned = FALSE, name = name,
       round = round, close = close, pids = function() NULL,
       interrupted = function() interrupted,
       live = function(ws) ws[!dead[ws]],
       opened = function(id) book$ids <- union(book$ids, id),
       closed = function(id) book$ids <- setdiff(book$ids, id))
}

# Runs each of `reqs` on a mirai cluster, through mirai's own calls rather
# than parallel's (whose wait for a reply, in nanonext, cannot be
# interrupted: a stopped daemon would hold the caller until it is
# continued). The wait is mirai's, which a Ctrl-C ends; the requests not
# answered then are cancelled. With `timeout` (seconds), a request not
# answered by then is an error too. Returns the replies, in order; an
# error when one failed (its daemon lost, say).
mirai_apply <- function(cl, reqs, timeout = NULL) {
  id <- attr(cl, "id")
  op <- shipped_op()
  limit <- if (!is.null(timeout)) timeout * 1000
  ms <- vector("list", length(reqs))
  on.exit(for (m in ms) if (!is.null(m) && mirai::unresolved(m)) mirai::stop_mirai(m))
  run <- quote(op(req))
  for (i in seq_along(reqs)) {
    ms[[i]] <- mirai::mirai(run, op = op, req = reqs[[i]], .timeout = limit, .compute = id)
  }
  mirai::call_mirai(ms)
  lapply(ms, function(m) {
    v <- m$data
    if (mirai::is_mirai_error(v)) stop(conditionMessage(v), call. = FALSE)
    # nng's error numbers: 5 is a timeout
    if (mirai::is_error_value(v)) {
      stop(if (identical(as.integer(v), 5L) && !is.null(timeout)) {
        sprintf("no reply within %s seconds", format(timeout))
      } else sprintf("mirai's error value %d", as.integer(v)), call. = FALSE)
    }
    v
  })
}

# Notes the process id each node of a socket cluster gave in its reply, so
# that a node found stopped can be told at once (stopped_node()).
note_pids <- function(book, ws, replies) {
  for (i in seq_along(ws)) {
    pid <- if (is.list(replies[[i]])) replies[[i]]$pid
    if (is.numeric(pid) && length(pid) == 1L) book$pids[ws[i]] <- as.integer(pid)
  }
  invisible(NULL)
}

# Why node `w` of a socket cluster cannot answer now: its process runs on
# this machine and is stopped (SIGSTOP, or Ctrl-Z). NULL when it is not, or
# when that cannot be told (another host, no /proc, pid not known).
stopped_node <- function(book, w) {
  pid <- book$pids[w]
  host <- book$cl[[w]]$host
  if (is.na(pid) || is.null(host) ||
      !host %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]])) return(NULL)
  path <- file.path("/proc", pid, "stat")
  stat <- if (file.exists(path)) {
    tryCatch(suppressWarnings(readLines(path, warn = FALSE)), error = function(e) character(0))
  }
  # the state follows the command's name in parentheses
  state <- substr(sub("^.*\\) ", "", stat[1L]), 1L, 1L)
  if (length(stat) && state %in% c("T", "t")) {
    sprintf("its process (pid %d) is stopped", pid)
  }
}

# Evaluates `expr` with SIGINT held back on every thread of this process
# (where signals can be held, signals.cpp); one that came meanwhile is
# delivered at the end, once `expr` is done, or after `grace` seconds when
# `expr` is not done by then (a worker that does not answer).
holding_interrupts <- function(expr, grace = 1) {
  on.exit(.Call("worker_block_interrupts", FALSE, NULL, PACKAGE = "blockmeans"))
  .Call("worker_block_interrupts", TRUE, grace, PACKAGE = "blockmeans")
  expr
}

# The bookkeeping of a caller's cluster, kept across calls: the ids of
# calls not closed yet and the nodes that may hold an unread reply.
cluster_book <- function(cl) {
  for (book in .calls$clusters) if (identical(book$cl, cl)) return(book)
  book <- new.env(parent = emptyenv())
  book$cl <- cl
  book$ids <- character(0)
  book$unknown <- logical(length(cl))
  book$broken <- logical(length(cl))
  book$why <- character(length(cl))
  book$pids <- rep(NA_integer_, length(cl))
  .calls$clusters <- c(.calls$clusters, list(book))
  book
}

# Keeps `book` for the next call on its cluster (recover_cluster() forgets
# a book with nothing left to do).
keep_book <- function(book) {
  if (!any(vapply(.calls$clusters, identical, logical(1), book))) {
    .calls$clusters <- c(.calls$clusters, list(book))
  }
  invisible(NULL)
}

# Puts the nodes that may hold an unread reply back in step and closes the
# calls left open on the cluster; forgets the cluster once that is done.
recover_cluster <- function(book) {
  for (w in which(book$unknown & !book$broken)) resync_node(book, w)
  if (length(book$ids)) {
    cl <- book$cl
    req <- list(op = "close", ids = book$ids)
    ok <- tryCatch({
      if (inherits(cl, "miraiCluster")) {
        # any process may serve a node: ask as many times as there are
        # nodes, twice over
        for (i in 1:2) mirai_apply(cl, rep(list(req), length(cl)), timeout = probe_timeout())
      } else {
        live <- which(!book$unknown & !book$broken)
        if (length(live)) parallel::clusterApply(cl[live], rep(list(req), length(live)), shipped_op())
      }
      TRUE
    }, error = function(e) FALSE)
    if (ok) book$ids <- character(0)
  }
  if (!length(book$ids) && !any(book$unknown) && !any(book$broken)) {
    keep <- !vapply(.calls$clusters, identical, logical(1), book)
    .calls$clusters <- .calls$clusters[keep]
  }
  invisible(NULL)
}

# Brings node `w` of a socket cluster back in step: a probe comes back as
# its own reply (in step), or as an older one (one reply too many, which a
# request that gets no reply absorbs). NULL when done, else why it failed.
resync_node <- function(book, w) {
  # a stopped worker would hold the probe for its whole limit: said at
  # once, and the node left to be probed again once it runs
  stopped <- stopped_node(book, w)
  if (!is.null(stopped)) return(stopped)
  node <- book$cl[w]
  tag <- sprintf("probe-%d-%s", Sys.getpid(), format(as.numeric(Sys.time()), digits = 17))
  probe <- list(op = "ping", id = tag, seq = 0L)
  is_probe <- function(r) is.list(r) && identical(r$id, tag)
  # a socket node's wait for the probe's reply is bounded: a worker that
  # does not answer (stopped, say) makes the node unusable, not a wait
  con <- book$cl[[w]]$con
  limit <- NULL
  if (inherits(con, "sockconn")) {
    limit <- probe_timeout()
    old <- socketTimeout(con, limit)
    on.exit(try(socketTimeout(con, old), silent = TRUE))
  }
  t0 <- Sys.time()
  why <- tryCatch({
    r <- parallel::clusterCall(node, shipped_op(), probe)[[1L]]
    if (!is_probe(r)) {
      r <- parallel::clusterCall(node, shipped_op(), list(op = "swallow"))[[1L]]
      if (!is_probe(r)) stop("its replies are out of step", call. = FALSE)
    }
    NULL
  }, error = function(e) {
    waited <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    if (!is.null(limit) && waited >= limit - 0.1) {
      sprintf("no reply to a probe within %s seconds", format(limit))
    } else conditionMessage(e)
  })
  if (is.null(why)) {
    book$unknown[w] <- FALSE
  } else {
    book$broken[w] <- TRUE
    book$why[w] <- why
  }
  why
}

# Seconds a probe of a node of a caller's socket cluster waits for its reply.
probe_timeout <- function() {
  bm_option("blockmeans.probe_timeout")
}

# A node of a caller's cluster that cannot be put back in step.
unreadable_message <- function(name, why) {
  sprintf(paste("%s: its connection was left unreadable (%s; an interrupt or a",
                "failure cut a message short, or the worker does not answer);",
                "stop the cluster and make a new one"),
          name, if (nzchar(why)) why else "it failed before")
}
