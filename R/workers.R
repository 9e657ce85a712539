# Blocks resident on R worker processes.
#
# The worker store answers the calls of the local store (blocks.R), but its
# blocks live on worker processes: each holds, under a per-call id, a local
# store for every share of blocks ("slot") it was given, for the whole fit.
# The caller sends only small arguments (centers, seeds, row numbers) and
# places the per-block replies at their block numbers, so the driver sees
# exactly what the local store would give it for the same blocks, whatever
# the number of workers.
#
# Every reply says which process sent it (a token made once per process)
# and for which call and request; the caller takes each slot's reply only
# from the process that holds the slot. A cluster whose nodes are not always
# served by the same process (mirai's) is therefore still answered right, and
# a call that reaches a process without the blocks fails naming the worker.
#
# Two transports carry the requests (a "link"):
# - workers that blockmeans starts (`workers = n`): its own connections on
#   base R sockets, with TCP_NODELAY on both ends, a per-request timeout,
#   workers in their own session (no terminal signals), and a secret each
#   worker proves before it is sent anything;
# - a cluster of the caller's (parallel's, mirai's): only parallel's public
#   functions (clusterApply(), clusterCall()).

#' @importFrom parallel clusterApply clusterCall
NULL

# Worker side: the state of each call this process serves, by call id (an
# environment holding the call's slots and the last request served).
.worker_state <- new.env(parent = emptyenv())
# Worker side: this process's token.
.worker_self <- new.env(parent = emptyenv())

# Caller side: numbers the calls of this process, for their ids; and the
# clusters of the caller's with calls open or replies possibly unread.
.calls <- new.env(parent = emptyenv())
.calls$count <- 0L
.calls$clusters <- list()

# Runs a request on a worker. It lives in the base environment so that it
# unserializes on a worker that lacks the package. Errors and interrupts
# come back as replies, so that every request is answered and a caller's
# cluster stays in step. A "swallow" request gives no reply at all (parallel's
# worker loop drops a request ended by an interrupt): it puts a cluster
# whose node has one reply too many back in step.
remote_op <- function(req) {
  if (identical(req$op, "swallow")) {
    signalCondition(structure(class = c("interrupt", "condition"), list()))
    return(NULL)
  }
  fail <- function(message) {
    list(kind = "error", message = message, id = req$id, seq = req$seq,
         pid = Sys.getpid(), token = NULL)
  }
  tryCatch({
    if (!requireNamespace("blockmeans", quietly = TRUE)) {
      stop(sprintf(
        "the package blockmeans is not installed here (library paths: %s)",
        paste(.libPaths(), collapse = ", ")), call. = FALSE)
    }
    ns <- asNamespace("blockmeans")
    if (!exists("serve_request", envir = ns, inherits = FALSE)) {
      stop(sprintf(paste("the blockmeans installed here (%s, in %s) is not",
                         "the caller's"),
                   getNamespaceVersion(ns), dirname(getNamespaceInfo(ns, "path"))),
           call. = FALSE)
    }
    get("serve_request", envir = ns)(req)
  }, error = function(e) fail(conditionMessage(e)),
  interrupt = function(e) fail("interrupted"))
}
environment(remote_op) <- baseenv()

# ---------------------------------------------------------------------------
# Worker side

worker_token <- function() {
  if (is.null(.worker_self$token)) {
    .worker_self$token <- sprintf("%s/%d/%s", Sys.info()[["nodename"]],
                                  Sys.getpid(),
                                  format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  }
  .worker_self$token
}

# A request: list(op, id, seq, ...). The reply: list(kind, token, pid, id,
# seq, value) with kind "ok", "dup" (this process already served request
# `seq` of the call), "none" (it holds nothing of the call) or "error".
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
    sizes = reply("ok", source_weights(req$files)),
    open = {
      info <- wk_open(req)
      .Call("worker_ignore_interrupts", TRUE, PACKAGE = "blockmeans")
      reply("ok", info)
    },
    close = {
      held <- intersect(req$ids, ls(.worker_state))
      rm(list = held, envir = .worker_state)
      if (!length(ls(.worker_state))) {
        .Call("worker_ignore_interrupts", FALSE, PACKAGE = "blockmeans")
      }
      reply("ok", held)
    },
    run = {
      st <- .worker_state[[req$id]]
      if (is.null(st)) return(reply("none"))
      if (req$seq <= st$seq) return(reply("dup"))
      st$seq <- req$seq
      keys <- if (is.null(req$slot_args)) names(st$slots) else
        intersect(names(req$slot_args), names(st$slots))
      out <- lapply(keys, function(key) {
        args <- if (is.null(req$slot_args)) req$args else req$slot_args[[key]]
        do.call(st$slots[[key]][[req$method]], args)
      })
      reply("ok", stats::setNames(out, keys))
    },
    .stop(sprintf("unknown request '%s'", req$op)))
}

# Opens a slot of call `req$id`: reads the slot's files (or takes the blocks
# sent) and makes a local store over them. Returns, per block, its rows,
# columns and column names, for the caller's checks.
wk_open <- function(req) {
  mine <- unname(getNamespaceVersion("blockmeans"))
  if (!identical(mine, req$version)) {
    .stop(sprintf("blockmeans %s is installed here, the caller runs %s",
                  mine, req$version))
  }
  st <- .worker_state[[req$id]]
  if (is.null(st)) {
    st <- new.env(parent = emptyenv())
    st$slots <- list()
    st$seq <- 0L
    assign(req$id, st, envir = .worker_state)
  }
  # files: block sources (sources.R), read here
  if (!is.null(req$files)) {
    store <- source_store(req$files, req$threads)
    st$slots[[req$slot]] <- store
    return(store$info)
  }
  st$slots[[req$slot]] <- local_store(req$blocks, req$threads)
  lapply(req$blocks, block_shape)
}

# The loop of a worker that blockmeans started: connects back to the caller,
# proves the secret and serves requests until the caller closes the
# connection (or goes away).
worker_main <- function() {
  port <- as.integer(Sys.getenv("BLOCKMEANS_WORKER_PORT"))
  path <- Sys.getenv("BLOCKMEANS_WORKER_KEY")
  Sys.unsetenv(c("BLOCKMEANS_WORKER_PORT", "BLOCKMEANS_WORKER_KEY"))
  key <- readBin(path, "raw", 64L)
  con <- do.call(socketConnection, c(
    list(host = "127.0.0.1", port = port, blocking = TRUE, open = "a+b",
         timeout = 30 * 24 * 3600), no_delay()))
  writeBin(key, con)
  writeBin(Sys.getpid(), con)
  repeat {
    req <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.null(req) || identical(req$op, "quit")) break
    out <- serialize(remote_op(req), NULL, xdr = FALSE)
    if (inherits(try(writeBin(out, con), silent = TRUE), "try-error")) break
  }
  try(close(con), silent = TRUE)
  invisible(NULL)
}

# `options = "no-delay"` for socketConnection()/socketAccept() where this R
# has it (TCP_NODELAY: a reply goes out at once, not after ~40 ms).
no_delay <- function() {
  if ("options" %in% names(formals(socketConnection))) list(options = "no-delay") else list()
}

# ---------------------------------------------------------------------------
# Caller side: errors

# A lost worker: classed, so that callers can tell it from bad input.
worker_lost <- function(message) {
  stop(structure(class = c("blockmeans_worker_lost", "error", "condition"),
                 list(message = message, call = NULL)))
}

lost_message <- function(name, why) {
  sprintf("%s stopped responding (%s); the blocks it held are lost, so the fit cannot go on",
          name, why)
}

# Seconds a worker that blockmeans started may take over one request.
worker_timeout <- function() {
  t <- getOption("blockmeans.worker_timeout", 3600)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t <= 0) {
    .stop("the option 'blockmeans.worker_timeout' must be a positive number of seconds")
  }
  min(t, 30 * 24 * 3600)
}

# ---------------------------------------------------------------------------
# Caller side: workers that blockmeans starts

# Starts `n` local workers and returns their link. The workers run
# `Rscript -e blockmeans:::worker_main()` in a session of their own (setsid,
# where there is one), find the package in this process's library paths
# and connect back to a port this process listens on. Each must first send
# the secret of a file only this user can read (its path, not the secret, is
# in the workers' environment); a connection that does not is closed without
# having been sent a byte, and nothing is sent to any worker before all have
# proved it.
start_workers <- function(n, setup_timeout = 60) {
  key <- charToRaw(random_hex(32L))
  keyfile <- tempfile("blockmeans-key-")
  old <- Sys.umask("077")
  writeBin(key, keyfile)
  Sys.umask(old)
  Sys.chmod(keyfile, "600")
  on.exit(unlink(keyfile), add = TRUE)
  srv <- listen_socket()
  on.exit(close(srv$socket), add = TRUE)

  lib <- unique(c(dirname(getNamespaceInfo("blockmeans", "path")), .libPaths()))
  env <- c(BLOCKMEANS_WORKER_PORT = srv$port, BLOCKMEANS_WORKER_KEY = keyfile,
           R_LIBS = paste(lib, collapse = .Platform$path.sep))
  saved <- Sys.getenv(names(env), unset = NA)
  do.call(Sys.setenv, as.list(env))
  on.exit(restore_env(saved), add = TRUE)
  rscript <- file.path(R.home("bin"), "Rscript")
  expr <- "blockmeans:::worker_main()"
  if (.Platform$OS.type == "windows") {
    for (i in seq_len(n)) system2(rscript, c("-e", shQuote(expr)), wait = FALSE,
                                  stdout = FALSE, stderr = FALSE)
  } else {
    setsid <- Sys.which("setsid")
    cmd <- paste(if (nzchar(setsid)) shQuote(setsid), shQuote(rscript), "-e",
                 shQuote(expr), "</dev/null >/dev/null 2>&1")
    system(paste(rep(cmd, n), collapse = " & "), wait = FALSE)
  }
  restore_env(saved)

  cons <- list()
  pids <- integer(0)
  pending <- list()
  on.exit(for (con in pending) try(close(con), silent = TRUE), add = TRUE)
  fail <- function(msg) {
    for (con in cons) try(close(con), silent = TRUE)
    kill_pids(pids)
    .stop(msg)
  }
  t0 <- Sys.time()
  while (length(cons) < n) {
    left <- setup_timeout - as.numeric(difftime(Sys.time(), t0, units = "secs"))
    if (left <= 0) {
      fail(sprintf("%d of %d workers did not start within %d seconds",
                   n - length(cons), n, setup_timeout))
    }
    ready <- socketSelect(c(list(srv$socket), pending), FALSE, timeout = left)
    if (ready[1L]) {
      con <- do.call(socketAccept, c(list(srv$socket, blocking = TRUE,
                                          open = "a+b", timeout = 5), no_delay()))
      pending <- c(pending, list(con))
    }
    for (i in rev(which(ready[-1L]))) {
      con <- pending[[i]]
      pending[[i]] <- NULL
      hello <- tryCatch(readBin(con, "raw", length(key)), error = function(e) raw(0))
      pid <- if (identical(hello, key)) {
        tryCatch(readBin(con, "integer", 1L), error = function(e) integer(0))
      } else integer(0)
      if (length(pid) == 1L) {
        cons <- c(cons, list(con))
        pids <- c(pids, pid)
      } else {
        close(con)
      }
    }
  }
  owned_link(cons, pids)
}

# 32 random bytes as hex: from the system's generator, never from R's (the
# caller's random stream stays as it is).
random_hex <- function(bytes) {
  raw <- if (file.exists("/dev/urandom")) {
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    readBin(con, "raw", bytes)
  } else {
    charToRaw(paste(basename(replicate(4, tempfile())), Sys.time(), Sys.getpid()))
  }
  paste(format(as.hexmode(as.integer(raw)), width = 2L), collapse = "")
}

# A listening socket on a free port: the option `blockmeans.worker_port`,
# else ports picked from the process id and the clock.
listen_socket <- function() {
  fixed <- getOption("blockmeans.worker_port")
  base <- Sys.getpid() * 7919 + (as.numeric(Sys.time()) * 1000) %% 1e6
  for (attempt in seq_len(if (is.null(fixed)) 25L else 1L)) {
    port <- if (is.null(fixed)) 20000L + as.integer((base + attempt * 104729) %% 40000) else
      as.integer(fixed)
    s <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(s)) return(list(socket = s, port = port))
  }
  .stop("cannot listen on a port for the workers (every port tried is in use)")
}

restore_env <- function(saved) {
  set <- saved[!is.na(saved)]
  if (length(set)) do.call(Sys.setenv, as.list(set))
  if (any(is.na(saved))) Sys.unsetenv(names(saved)[is.na(saved)])
}

kill_pids <- function(pids) {
  for (pid in pids) try(tools::pskill(pid, tools::SIGKILL), silent = TRUE)
}

# The link to workers this process started: one connection each, requests
# and replies serialized without XDR (both ends are this machine). A worker
# whose reply is missing (interrupt, timeout, lost connection) is killed
# when the link is closed; the others end when their connection closes.
owned_link <- function(cons, pids) {
  pending <- logical(length(cons))
  dead <- logical(length(cons))
  name <- function(w) sprintf("worker %d (localhost, pid %d)", w, pids[w])
  round <- function(ws, make_req, stream = FALSE) {
    for (w in ws) {
      if (dead[w]) worker_lost(sprintf("%s stopped responding earlier in this call", name(w)))
    }
    for (w in ws) {
      # a reply left unread means the worker is still busy with an older request
      if (pending[w]) worker_lost(lost_message(name(w), "an earlier request was not answered"))
      req <- make_req(w)
      ok <- tryCatch({
        if (stream) serialize(req, cons[[w]], xdr = FALSE) else
          writeBin(serialize(req, NULL, xdr = FALSE), cons[[w]])
        TRUE
      }, error = function(e) conditionMessage(e))
      rm(req)
      if (!isTRUE(ok)) {
        dead[w] <<- TRUE
        worker_lost(lost_message(name(w), ok))
      }
      pending[w] <<- TRUE
    }
    out <- vector("list", length(ws))
    failure <- NULL
    timeout <- worker_timeout()
    for (i in seq_along(ws)) {
      w <- ws[i]
      socketTimeout(cons[[w]], timeout)
      r <- tryCatch(unserialize(cons[[w]]), error = function(e) e)
      if (inherits(r, "error")) {
        dead[w] <<- TRUE
        if (is.null(failure)) {
          failure <- lost_message(name(w), sprintf(
            "no reply within %s seconds, or the connection failed: %s",
            format(timeout), conditionMessage(r)))
        }
        next
      }
      pending[w] <<- FALSE
      out[[i]] <- r
    }
    if (!is.null(failure)) worker_lost(failure)
    out
  }
  close <- function() {
    for (w in seq_along(cons)) {
      if (!pending[w] && !dead[w]) {
        try(writeBin(serialize(list(op = "quit"), NULL), cons[[w]]), silent = TRUE)
      }
      try(base::close(cons[[w]]), silent = TRUE)
    }
    kill_pids(pids[pending | dead])
    invisible(NULL)
  }
  list(size = length(cons), pinned = TRUE, owned = TRUE, name = name,
       round = round, close = close, pids = function() pids,
       live = function(ws) ws[!dead[ws] & !pending[ws]],
       opened = function(id) NULL, closed = function(id) NULL)
}

# ---------------------------------------------------------------------------
# Caller side: a cluster of the caller's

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
  recover_cluster(book)
  dead <- logical(length(cl))
  name <- function(w) {
    host <- cl[[w]]$host
    if (is.null(host)) sprintf("worker %d", w) else sprintf("worker %d (%s)", w, host)
  }
  nodes <- function(ws) if (identical(ws, seq_along(cl))) cl else cl[ws]
  # An interrupt may leave replies unread (noted here, read by
  # resync_node()). The workers ignore SIGINT while a call is open on them
  # (serve_request()), so a Ctrl-C for the whole process group does not cut
  # their messages short; one that stops this process halfway through
  # reading a reply (R's socket reads end on it; suspendInterrupts() does
  # not hold them) leaves that node unreadable, which resync_node() then
  # reports.
  apply_round <- function(ws, reqs) {
    withCallingHandlers(
      parallel::clusterApply(nodes(ws), reqs, remote_op),
      interrupt = function(e) if (sock) book$unknown[ws] <- TRUE)
  }
  round <- function(ws, make_req, stream = FALSE) {
    if (!pinned) ws <- seq_along(cl)
    for (w in ws) {
      if (dead[w]) worker_lost(sprintf("%s stopped responding earlier in this call", name(w)))
      if (book$broken[w]) {
        worker_lost(sprintf(paste(
          "%s: its connection was left unreadable (an interrupt or a failure",
          "cut a message short); stop the cluster and make a new one"), name(w)))
      }
      # a reply may be left unread by an interrupt: in step first
      if (book$unknown[w]) {
        why <- resync_node(book, w)
        if (!is.null(why)) {
          dead[w] <<- TRUE
          worker_lost(lost_message(name(w), why))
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
      for (w in ws) {
        why <- resync_node(book, w)
        if (!is.null(why)) {
          dead[w] <<- TRUE
          worker_lost(lost_message(name(w), why))
        }
      }
    }
    worker_lost(sprintf("a worker of the cluster stopped responding (%s)",
                        conditionMessage(r)))
  }
  close <- function() {
    recover_cluster(book)
    invisible(NULL)
  }
  list(size = length(cl), pinned = pinned, owned = FALSE, name = name,
       round = round, close = close, pids = function() NULL,
       live = function(ws) ws[!dead[ws]],
       opened = function(id) book$ids <- union(book$ids, id),
       closed = function(id) book$ids <- setdiff(book$ids, id))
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
  .calls$clusters <- c(.calls$clusters, list(book))
  book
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
        for (i in 1:2) parallel::clusterApply(cl, rep(list(req), length(cl)), remote_op)
      } else {
        live <- which(!book$unknown & !book$broken)
        if (length(live)) parallel::clusterApply(cl[live], rep(list(req), length(live)), remote_op)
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
  node <- book$cl[w]
  tag <- sprintf("probe-%d-%s", Sys.getpid(), format(as.numeric(Sys.time()), digits = 17))
  probe <- list(op = "ping", id = tag, seq = 0L)
  is_probe <- function(r) is.list(r) && identical(r$id, tag)
  why <- tryCatch({
    r <- parallel::clusterCall(node, remote_op, probe)[[1L]]
    if (!is_probe(r)) {
      r <- parallel::clusterCall(node, remote_op, list(op = "swallow"))[[1L]]
      if (!is_probe(r)) stop("its replies are out of step", call. = FALSE)
    }
    NULL
  }, error = function(e) conditionMessage(e))
  if (is.null(why)) book$unknown[w] <- FALSE else book$broken[w] <- TRUE
  why
}

# ---------------------------------------------------------------------------
# Caller side: choosing the workers

# NULL (work in this process) or a link. A whole number starts that many
# local workers; a cluster is used as it is.
open_workers <- function(workers) {
  if (is.null(workers)) return(NULL)
  if (inherits(workers, "cluster")) {
    if (length(workers) < 1L) .stop("'workers' is a cluster with no workers")
    return(cluster_link(workers))
  }
  if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) ||
      workers < 1 || workers != round(workers)) {
    .stop(paste("'workers' must be NULL, a whole number of workers or a",
                "cluster from parallel::makeCluster() or mirai::make_cluster()"))
  }
  start_workers(as.integer(workers))
}

close_workers <- function(link) {
  if (!is.null(link)) link$close()
  invisible(NULL)
}

# The default `block_rows` for a single matrix on workers: at most about
# 128 blocks, so that the bytes each iteration ships do not grow with n, and
# none under 65,536 rows (unless n is), since every block costs a fixed
# overhead per pass; the same whatever the number of workers.
default_block_rows <- function(n) max(1, ceiling(n / 128))
worker_block_rows <- function(n) max(default_block_rows(n), min(n, 65536))

# Block b goes to a worker once: blocks are taken from the heaviest down
# (ties: lower block number first) and each goes to the worker with the
# least weight so far (ties: lower worker number). Weights are rows, or
# bytes on disk for files. Returns the block numbers of each worker, in
# block order.
assign_blocks <- function(weights, workers) {
  load <- numeric(workers)
  owner <- integer(length(weights))
  for (b in order(-weights, seq_along(weights))) {
    w <- which.min(load)
    owner[b] <- w
    load[w] <- load[w] + weights[b]
  }
  lapply(seq_len(workers), function(w) which(owner == w))
}

# Runs `fun(store)` on the store for `x`, in this process or on `workers`
# (with `threads` threads per process, see resolve_threads()), and closes
# the store and the workers started for it at the end, also on error or
# interrupt.
with_store <- function(x, fun, workers = NULL, block_rows = NULL,
                       columns = NULL, resident = TRUE, strict = TRUE,
                       arg = "x", threads = NULL) {
  threads <- resolve_threads(threads, workers)
  link <- open_workers(workers)
  on.exit(close_workers(link))
  store <- make_store(x, link, block_rows, columns, resident, strict, arg,
                      threads)
  on.exit(store$close(), add = TRUE, after = FALSE)
  fun(store)
}

# The data as a store: in this process when `link` is NULL, else on the
# link's workers. `x` is a matrix, a data frame, a list of them, or data in
# files (sources.R: paths, block_files(), a big.matrix). `columns` picks
# columns by name (`strict = FALSE`: only from data that has names);
# `resident = FALSE` reads file blocks again in every pass. The native work
# runs on `threads` threads in each process.
make_store <- function(x, link, block_rows = NULL, columns = NULL,
                       resident = TRUE, strict = TRUE, arg = "x",
                       threads = 1L) {
  if (is_vector_data(x)) x <- as.matrix(x)
  if (!isTRUE(resident) && !isFALSE(resident)) {
    .stop("'resident' must be TRUE or FALSE")
  }
  if (is_source_input(x)) {
    srcs <- as_sources(x, block_rows, columns, strict, stream = !resident)
    if (is.null(link)) {
      store <- source_store(srcs, threads)
      on.exit(store$close())
      check_block_columns(store$info, source_labels(srcs))
      on.exit()
      return(store)
    }
    return(worker_store(link, files = srcs, threads = threads))
  }
  if (!resident) {
    .stop(paste("'resident = FALSE' reads blocks from their files in every",
                "pass; 'x' is already in memory"))
  }
  x <- select_in_memory(x, columns, strict, arg)
  if (is.null(link)) return(local_store(as_blocks(x, block_rows), threads))
  if (is.matrix(x) || is.data.frame(x)) {
    m <- as_block(x, "x")
    rows <- if (is.null(block_rows)) worker_block_rows(nrow(m)) else block_rows
    ranges <- row_ranges(nrow(m), rows)
    get_block <- function(b) {
      if (length(ranges) == 1L) m else m[ranges[[b]], , drop = FALSE]
    }
    return(worker_store(link, n = lengths(ranges), get_block = get_block,
                        threads = threads))
  }
  blocks <- as_blocks(x, block_rows)
  worker_store(link, n = vapply(blocks, nrow, integer(1)),
               get_block = function(b) blocks[[b]], threads = threads)
}

# Stops unless every block has the columns of the first; names the file.
check_block_columns <- function(info, files) {
  p <- info[[1L]]$ncol
  names1 <- info[[1L]]$colnames
  for (b in seq_along(info)[-1L]) {
    if (info[[b]]$ncol != p) {
      .stop(sprintf("block file '%s' has %d columns, '%s' has %d",
                    files[b], info[[b]]$ncol, files[1L], p))
    }
    nm <- info[[b]]$colnames
    if (!identical(is.null(nm), is.null(names1)) ||
        (!is.null(nm) && !identical(nm, names1))) {
      .stop(sprintf("block file '%s' has other column names than '%s'",
                    files[b], files[1L]))
    }
  }
}

# ---------------------------------------------------------------------------
# Caller side: the worker store

# How each method of the local store returns its per-block results, so
# that the worker store can put the slots' replies in block order: "list"
# (a list, one element per block), "vector" (one number per block), "rows"
# (a matrix, one row per block), "none" (nothing), or a list of these for
# a list of such components. `per_block` names the arguments that hold one
# element per block (each slot gets its blocks' elements). A new method of
# the local store needs one line here.
store_methods <- list(
  block_rownames = list(shape = "list"),
  reset = list(shape = "none"),
  pass = list(shape = list(means = "list", sizes = "rows", changed = "vector",
                           unplaced = "vector", tightened = "vector",
                           scanned = "vector")),
  wss = list(shape = "rows"),
  totss = list(shape = "vector"),
  colsums = list(shape = "rows"),
  d2_update = list(shape = "vector"),
  d2_add = list(shape = "vector"),
  d2_clear = list(shape = "none"),
  oversample = list(shape = "list", per_block = 1L),
  nearest_counts = list(shape = "rows"),
  keep = list(shape = "none"),
  labels = list(shape = "list"),
  write_labels = list(shape = "vector")
)

# Either `files` (read by the workers) or `n` (rows per block) and
# `get_block(b)` (the block, sent once to its worker). Each worker's local
# store runs on `threads` threads.
worker_store <- function(link, files = NULL, n = NULL, get_block = NULL,
                         threads = 1L) {
  .calls$count <- .calls$count + 1L
  id <- sprintf("%s-%d-%d", Sys.info()[["nodename"]], Sys.getpid(), .calls$count)
  version <- unname(getNamespaceVersion("blockmeans"))
  seq <- 0L
  all_nodes <- seq_len(link$size)
  request <- function(op, ...) list(op = op, id = id, seq = seq, ...)

  # errors of the workers' replies name the worker; the first one stops
  check_replies <- function(replies, ws) {
    for (i in seq_along(replies)) {
      r <- replies[[i]]
      if (!is.list(r) || is.null(r$kind)) {
        worker_lost(sprintf("%s gave no reply (%s)", link$name(ws[i]),
                            paste(format(r), collapse = " ")))
      }
      if (identical(r$kind, "error")) .stop(sprintf("%s: %s", link$name(ws[i]), r$message))
    }
    replies
  }

  if (!is.null(files)) {
    # weights by bytes on disk, as the first worker sees the files
    sizes <- check_replies(link$round(1L, function(w) request("sizes", files = files)), 1L)
    sizes <- sizes[[1L]]$value
    if (anyNA(sizes)) {
      .stop(sprintf("block file '%s' does not exist on %s",
                    source_labels(files)[which(is.na(sizes))[1L]], link$name(1L)))
    }
    owners <- assign_blocks(sizes, link$size)
  } else {
    owners <- assign_blocks(n, link$size)
  }
  used <- which(lengths(owners) > 0L)
  keys <- as.character(used)
  # slot (worker number) and position of block b in its slot
  owner <- integer(0)
  pos <- integer(0)
  for (w in used) {
    owner[owners[[w]]] <- w
    pos[owners[[w]]] <- seq_along(owners[[w]])
  }

  # closes the call on its workers (those still answering); on a cluster
  # served by any process, until every process holding a slot has answered
  holder <- character(0)
  close_call <- function() {
    ws <- link$live(if (link$pinned) used else all_nodes)
    left <- unique(holder)
    for (attempt in 1:5) {
      replies <- tryCatch(link$round(ws, function(w) request("close", ids = id)),
                          error = function(e) NULL)
      if (is.null(replies)) return(invisible(NULL))
      left <- setdiff(left, unlist(lapply(replies, `[[`, "token")))
      if (!length(left) || link$pinned) break
    }
    link$closed(id)
    invisible(NULL)
  }
  link$opened(id)
  opened <- FALSE
  on.exit(if (!opened) close_call())
  open_req <- function(w) {
    if (!w %in% used) return(request("ping"))
    if (is.null(files)) {
      request("open", version = version, slot = as.character(w),
              blocks = lapply(owners[[w]], get_block), threads = threads)
    } else {
      request("open", version = version, slot = as.character(w),
              files = files[owners[[w]]], threads = threads)
    }
  }
  ws <- if (link$pinned) used else all_nodes
  if (!link$owned) check_replies(link$round(ws, function(w) request("guard")), ws)
  replies <- check_replies(link$round(ws, open_req, stream = is.null(files)), ws)
  # the process holding each slot, and its pid for the errors
  holder_pid <- integer(0)
  info <- vector("list", length(owner))
  for (i in seq_along(ws)) {
    r <- replies[[i]]
    if (!ws[i] %in% used) next
    key <- as.character(ws[i])
    holder[key] <- r$token
    holder_pid[key] <- r$pid
    info[owners[[ws[i]]]] <- r$value
  }
  if (!is.null(files)) check_block_columns(info, source_labels(files))
  opened <- TRUE
  holder_name <- function(key) {
    sprintf("%s, pid %d", link$name(as.integer(key)), holder_pid[[key]])
  }

  # Runs `method` on every slot (or, with `slot_args`, on the slots named
  # there, each with its own arguments); returns the values by slot.
  run <- function(method, args = list(), slot_args = NULL) {
    seq <<- seq + 1L
    want <- if (is.null(slot_args)) keys else names(slot_args)
    got <- list()
    nobody <- list()
    req <- request("run", method = method, args = args, slot_args = slot_args)
    ws <- if (link$pinned) used else all_nodes
    # nodes served by any process: ask again for slots not answered, as
    # long as some process was asked twice
    for (attempt in 1:5) {
      replies <- check_replies(link$round(ws, function(w) req), ws)
      again <- FALSE
      for (i in seq_along(replies)) {
        r <- replies[[i]]
        if (!identical(r$id, id) || !identical(r$seq, seq)) {
          worker_lost(sprintf("%s answered another request: its replies are out of step",
                              link$name(ws[i])))
        }
        if (r$kind == "dup") again <- TRUE
        if (r$kind == "none") nobody[[as.character(ws[i])]] <- r
        if (r$kind != "ok") next
        for (key in names(r$value)) {
          if (!identical(holder[[key]], r$token)) {
            worker_lost(sprintf("%s: a process that does not hold its blocks answered for them",
                                holder_name(key)))
          }
          got[key] <- list(r$value[[key]])
        }
      }
      missing <- setdiff(want, names(got))
      if (!length(missing) || link$pinned || !again) break
    }
    if (length(missing)) {
      key <- missing[1L]
      r <- nobody[[key]]
      worker_lost(sprintf(paste(
        "%s holds blocks of this call, but %s; the blocks it held are lost,",
        "so the fit cannot go on"), holder_name(key),
        if (is.null(r)) "no reply came from it" else
          sprintf("the reply came from pid %d, which holds none of them (was the worker restarted?)",
                  r$pid)))
    }
    got
  }

  # per-slot values in block order
  place <- function(values, shape) {
    force(values)
    if (is.list(shape)) {
      return(lapply(stats::setNames(names(shape), names(shape)), function(part) {
        place(lapply(values, `[[`, part), shape[[part]])
      }))
    }
    if (shape == "none") return(invisible(NULL))
    out <- NULL
    for (key in names(values)) {
      v <- values[[key]]
      b <- owners[[as.integer(key)]]
      if (shape == "rows") {
        if (is.null(out)) out <- matrix(v[0L], length(owner), ncol(v))
        out[b, ] <- v
      } else {
        if (is.null(out)) out <- vector(if (shape == "list") "list" else typeof(v), length(owner))
        out[b] <- v
      }
    }
    out
  }

  method <- function(name) {
    how <- store_methods[[name]]
    force(name)
    function(...) {
      args <- list(...)
      slot_args <- NULL
      if (!is.null(how$per_block)) {
        slot_args <- lapply(stats::setNames(keys, keys), function(key) {
          a <- args
          for (j in how$per_block) a[[j]] <- a[[j]][owners[[as.integer(key)]]]
          a
        })
      }
      place(run(name, args, slot_args), how$shape)
    }
  }
  nb <- vapply(info, `[[`, integer(1), "nrow")
  store <- lapply(stats::setNames(names(store_methods), names(store_methods)), method)
  c(list(n = nb, p = info[[1L]]$ncol, colnames = info[[1L]]$colnames), store, list(
    rows = function(index) {
      ends <- cumsum(nb)
      b <- findInterval(index - 1, ends) + 1L
      local <- index - c(0, ends)[b]
      out <- matrix(0, length(index), info[[1L]]$ncol)
      sel <- split(seq_along(index), owner[b])
      # row numbers within each slot's blocks taken together
      slot_args <- lapply(names(sel), function(key) {
        s <- sel[[key]]
        starts <- c(0, cumsum(nb[owners[[as.integer(key)]]]))
        list(starts[pos[b[s]]] + local[s])
      })
      names(slot_args) <- names(sel)
      values <- run("rows", slot_args = slot_args)
      for (key in names(sel)) out[sel[[key]], ] <- values[[key]]
      out
    },
    d2_pick = function(b, r) {
      key <- as.character(owner[b])
      run("d2_pick", slot_args = stats::setNames(list(list(pos[b], r)), key))[[key]]
    },
    close = close_call,
    workers = function() list(names = vapply(keys, holder_name, ""), pids = link$pids())
  ))
}

# Labels of new rows: the blocks in this process, or on `workers`; block
# files are read by the workers, or here without them.
predict_store <- function(centers, newdata, workers, columns = NULL,
                          threads = NULL) {
  # by default the fitted columns by name, where the new data has names
  strict <- !is.null(columns)
  if (is.null(columns)) columns <- colnames(centers)
  with_store(newdata, function(store) {
    # columns chosen by the caller stand for the fitted ones by position
    check_columns(matrix(0, 0L, store$p,
                         dimnames = list(NULL, if (!strict) store$colnames)),
                  centers, "newdata")
    store$reset()
    store$pass(centers, count = FALSE)
    store$keep()
    unlist(store$labels(), use.names = FALSE)
  }, workers = workers, columns = columns, strict = strict, arg = "newdata",
  threads = threads)
}
