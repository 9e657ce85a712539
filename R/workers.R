# The transport to R worker processes, and the worker side of it.
#
# Every reply says which process sent it (a token made once per process)
# and for which call and request; the caller takes each slot's reply only
# from the process that holds the slot (worker_store.R). A cluster whose
# nodes are not always served by the same process (mirai's) is therefore
# still answered right, and a call that reaches a process without the
# blocks fails naming the worker.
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
    sizes = reply("ok", source_weights(req$files)),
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
      info <- wk_open(req)
      .Call("worker_ignore_interrupts", TRUE, PACKAGE = "blockmeans")
      reply("ok", info)
    },
    close = {
      held <- intersect(req$ids, ls(.worker_state))
      # a streamed slot removes its spill
      for (id in held) for (s in .worker_state[[id]]$slots) try(s$close(), silent = TRUE)
      rm(list = held, envir = .worker_state)
      if (!length(ls(.worker_state)) && !isTRUE(.worker_self$forked)) {
        .Call("worker_ignore_interrupts", FALSE, PACKAGE = "blockmeans")
      }
      reply("ok", held)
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
    .stop(sprintf("unknown request '%s'", req$op)))
}

# The loop of a worker that blockmeans started: connects back to the caller,
# proves the secret and serves requests until the caller closes the
# connection (or goes away).
worker_main <- function() {
  port <- as.integer(Sys.getenv("BLOCKMEANS_WORKER_PORT"))
  path <- Sys.getenv("BLOCKMEANS_WORKER_KEY")
  Sys.unsetenv(c("BLOCKMEANS_WORKER_PORT", "BLOCKMEANS_WORKER_KEY"))
  worker_loop(port, readBin(path, "raw", 64L))
}

worker_loop <- function(port, key) {
  con <- do.call(socketConnection, c(
    list(host = "127.0.0.1", port = port, blocking = TRUE, open = "a+b",
         timeout = 30 * 24 * 3600), no_delay()))
  writeBin(key, con)
  writeBin(Sys.getpid(), con)
  repeat {
    req <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.null(req) || identical(req$op, "quit")) break
    out <- serialize(run_request(req), NULL, xdr = FALSE)
    if (inherits(try(writeBin(out, con), silent = TRUE), "try-error")) break
  }
  try(close(con), silent = TRUE)
  invisible(NULL)
}

# A worker that is a fork of the caller (start_workers()), from the fork
# on. It goes to a session of its own (a terminal's Ctrl-C for the caller
# does not reach it; the caller's interrupt ends the call, and the caller
# then ends its workers) and ignores SIGINT, forgets the worker state it
# inherited, closes its copy of the caller's listening socket (so that the
# port does not outlive the caller) and keeps its warnings and messages to
# itself (the caller's calling handlers, inherited with its stack, are not
# run here). `preload`, when given, makes the request that opens this
# worker's share of the blocks (or NULL) from the inherited memory; the
# reply is kept for the caller's "open" request. It never returns to the
# caller's code: the fork ends in parallel::mcexit() (no exit handler run,
# no connection of the caller's flushed or closed).
fork_main <- function(port, key, listener, preload) {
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
  try(close(listener), silent = TRUE)
  withCallingHandlers({
    req <- if (!is.null(preload)) tryCatch(preload(), error = function(e) e)
    .worker_self$early <- if (inherits(req, "error")) {
      list(kind = "error", message = conditionMessage(req),
           condition = condition_parts(req), pid = Sys.getpid())
    } else if (!is.null(req)) run_request(req)
    worker_loop(port, key)
  }, warning = function(w) invokeRestart("muffleWarning"),
  message = function(m) invokeRestart("muffleMessage"))
  invisible(NULL)
}

# `options = "no-delay"` for socketConnection()/socketAccept() where this R
# has it (TCP_NODELAY: a reply goes out at once, not after ~40 ms).
no_delay <- function() {
  if ("options" %in% names(formals(socketConnection))) list(options = "no-delay") else list()
}

# ---------------------------------------------------------------------------
# Caller side: errors

# In place of a reply, from a round that survives lost workers: why the
# worker is lost.
lost_reply <- function(why) list(kind = "lost", why = why)

lost_message <- function(name, why) {
  sprintf("%s stopped responding (%s); the blocks it held are lost, so the fit cannot go on",
          name, why)
}

# Why a connection to a worker failed, from R's message: a closed
# connection is said so, without R's notes on signals.
failed_why <- function(message) {
  message <- trimws(gsub("\\(?ignoring SIGPIPE signal\\)?", "", message))
  if (!nzchar(message) || grepl("error reading from connection", message, fixed = TRUE)) {
    "its connection closed: the worker has ended"
  } else sprintf("its connection failed: %s", message)
}

# Seconds a worker that blockmeans started may take over one request.
worker_timeout <- function() {
  min(bm_option("blockmeans.worker_timeout"), 30 * 24 * 3600)
}

# ---------------------------------------------------------------------------
# Caller side: workers that blockmeans starts

# Whether the workers that blockmeans starts are forks of this process:
# where there is fork (not on Windows), unless the option
# `blockmeans.fork` is FALSE.
use_forks <- function() {
  bm_option("blockmeans.fork") && .Platform$OS.type == "unix"
}

# Starts `n` local workers and returns their link. Each worker connects
# back to a port this process listens on and must first send a secret; a
# connection that does not is closed without having been sent a byte, and
# nothing is sent to any worker before all have proved it.
#
# With `fork = TRUE` the workers are forks of this process
# (parallel::mcparallel(), fork_main()): they have the secret in the memory
# they inherit, must also be one of the forks not yet connected (by process
# id), and worker w first runs `preload(w)` when it is given (its share of
# in-memory blocks, taken from the inherited memory). SIGINT is held back
# while they are forked; each first goes to a session of its own. They are
# reaped when the link is closed, and at once when the start fails. Where
# the system refuses a fork, the workers are new R processes instead (the
# link's `forked` is FALSE).
#
# Otherwise they run `Rscript -e blockmeans:::worker_main()` in a session
# of their own (setsid, where there is one) and find the package in this
# process's library paths; the secret is in a file only this user can read
# (its path, not the secret, is in the workers' environment).
start_workers <- function(n, setup_timeout = 60, fork = use_forks(),
                          preload = NULL) {
  key <- charToRaw(random_hex(32L))
  srv <- listen_socket()
  on.exit(close(srv$socket), add = TRUE)
  jobs <- list()
  cons <- list()
  pids <- integer(0)
  launched <- NULL
  on.exit(if (!is.null(launched)) unlink(launched$keyfile), add = TRUE)
  pending <- list()
  since <- numeric(0)
  started <- FALSE
  # connections that never proved the secret are closed
  on.exit(for (con in pending) try(close(con), silent = TRUE), add = TRUE)
  on.exit(if (!started) {
    for (con in cons) if (!is.null(con)) try(close(con), silent = TRUE)
    if (fork) reap_forks(jobs, kill = TRUE) else {
      kill_pids(c(pids, if (!is.null(launched)) launched$pids()))
      if (!is.null(launched)) end_rscripts(launched, integer(0))
    }
  }, add = TRUE)
  if (fork) {
    # what is garbage now is finalized here, once: not in every fork (the
    # finalizer of another package's object, say a socket served by its
    # threads, can crash a fork, which has none of this process's threads)
    gc(verbose = FALSE)
    unblock <- function() .Call("worker_block_interrupts", FALSE, NULL, PACKAGE = "blockmeans")
    on.exit(unblock(), add = TRUE)
    .Call("worker_block_interrupts", TRUE, 1, PACKAGE = "blockmeans")
    # the system may refuse a fork (memory, process limits): then new R
    # processes instead
    forked <- tryCatch({
      for (w in seq_len(n)) {
        jobs[[w]] <- parallel::mcparallel(
          fork_main(srv$port, key, srv$socket, if (!is.null(preload)) function() preload(w)),
          mc.set.seed = FALSE, silent = TRUE)
      }
      TRUE
    }, error = function(e) FALSE)
    unblock()
    if (!forked) {
      reap_forks(jobs, kill = TRUE)
      jobs <- list()
      fork <- FALSE
    }
  }
  if (fork) {
    forks <- vapply(jobs, `[[`, integer(1), "pid")
    cons <- vector("list", n)
    pids <- integer(n)
  } else {
    launched <- launch_rscripts(n, srv$port, key)
  }

  t0 <- Sys.time()
  while (sum(pids > 0L) < n) {
    left <- setup_timeout - as.numeric(difftime(Sys.time(), t0, units = "secs"))
    if (left <= 0) {
      .stop(sprintf("%d of %d workers did not start within %d seconds",
                    n - sum(pids > 0L), n, setup_timeout))
    }
    # Rscript workers that ended before they connected: no wait for them
    if (!fork) {
      gone <- setdiff(launched$pids(), pids)
      gone <- gone[!vapply(gone, tools::pskill, logical(1), 0L)]
      if (length(gone)) {
        .stop(sprintf("%d of %d workers ended while starting (pid %s)", length(gone), n,
                      paste(gone, collapse = ", ")))
      }
    }
    # a connection that has not proved the secret within a second is closed
    late <- which(as.numeric(Sys.time()) - since > 1)
    for (i in rev(late)) {
      try(close(pending[[i]]), silent = TRUE)
      pending[[i]] <- NULL
      since <- since[-i]
    }
    ready <- socketSelect(c(list(srv$socket), pending), FALSE, timeout = min(left, 0.1))
    if (ready[1L]) {
      # the secret and the pid come in one go from a worker: a client that
      # sends part of them costs at most the short timeout of this read
      con <- do.call(socketAccept, c(list(srv$socket, blocking = TRUE,
                                          open = "a+b", timeout = 0.5), no_delay()))
      pending <- c(pending, list(con))
      since <- c(since, as.numeric(Sys.time()))
    }
    for (i in rev(which(ready[-1L]))) {
      con <- pending[[i]]
      pending[[i]] <- NULL
      since <- since[-i]
      hello <- tryCatch(readBin(con, "raw", length(key)), error = function(e) raw(0))
      pid <- if (identical(hello, key)) {
        tryCatch(readBin(con, "integer", 1L), error = function(e) integer(0))
      } else integer(0)
      # a fork: one of this process's, not yet connected; slot w is fork w
      w <- if (fork && length(pid) == 1L) match(pid, forks) else NA
      if (length(pid) != 1L || (fork && (is.na(w) || pids[w] > 0L))) {
        close(con)
        next
      }
      # the short timeout was for the secret only
      socketTimeout(con, worker_timeout())
      if (fork) {
        cons[[w]] <- con
        pids[w] <- pid
      } else {
        cons <- c(cons, list(con))
        pids <- c(pids, pid)
      }
    }
  }
  link <- owned_link(cons, pids)
  started <- TRUE
  link$forked <- fork
  close_link <- link$close
  link$close <- if (fork) {
    function() {
      close_link()
      reap_forks(jobs)
    }
  } else {
    function() {
      close_link()
      end_rscripts(launched, pids)
    }
  }
  link
}

# Starts `n` Rscript workers for start_workers(). Each has as its
# temporary directory (TMPDIR) one directory of this process's own, so that
# a worker that is killed leaves nothing behind once that directory is
# removed (end_rscripts()). Returns the key file (the workers have read it
# once they have connected), that directory and `pids()`, the process ids
# of the workers launched so far (each writes its own before it starts R).
launch_rscripts <- function(n, port, key) {
  tmp <- tempfile("blockmeans-workers-")
  dir.create(tmp, mode = "0700")
  keyfile <- file.path(tmp, "key")
  pidfile <- file.path(tmp, "pids")
  old <- Sys.umask("077")
  writeBin(key, keyfile)
  Sys.umask(old)
  Sys.chmod(keyfile, "600")
  lib <- unique(c(dirname(getNamespaceInfo("blockmeans", "path")), .libPaths()))
  env <- c(BLOCKMEANS_WORKER_PORT = port, BLOCKMEANS_WORKER_KEY = keyfile,
           R_LIBS = paste(lib, collapse = .Platform$path.sep), TMPDIR = tmp)
  saved <- Sys.getenv(names(env), unset = NA)
  do.call(Sys.setenv, as.list(env))
  on.exit(restore_env(saved))
  rscript <- file.path(R.home("bin"), "Rscript")
  expr <- "blockmeans:::worker_main()"
  if (.Platform$OS.type == "windows") {
    for (i in seq_len(n)) system2(rscript, c("-e", shQuote(expr)), wait = FALSE,
                                  stdout = FALSE, stderr = FALSE)
  } else {
    # the shell writes its pid and becomes the worker (setsid, not a group
    # leader here, keeps the pid)
    setsid <- Sys.which("setsid")
    cmd <- paste("/bin/sh -c", shQuote('echo $$ >> "$0"; exec "$@"'), shQuote(pidfile),
                 if (nzchar(setsid)) shQuote(setsid), shQuote(rscript), "-e",
                 shQuote(expr), "</dev/null >/dev/null 2>&1")
    system(paste(rep(cmd, n), collapse = " & "), wait = FALSE)
  }
  list(keyfile = keyfile, dir = tmp, pids = function() {
    got <- suppressWarnings(tryCatch(as.integer(readLines(pidfile, warn = FALSE)),
                                     error = function(e) integer(0)))
    got[!is.na(got)]
  })
}

# The end of Rscript workers (launch_rscripts()): those of `pids` that are
# ending on their own (sent "quit") have a few seconds to do it, then every
# one left is killed and their temporary directory removed.
end_rscripts <- function(launched, pids) {
  alive <- function() {
    all <- unique(c(pids, launched$pids()))
    all[vapply(all, tools::pskill, logical(1), 0L)]
  }
  if (length(pids)) {
    for (i in 1:300) if (length(alive())) Sys.sleep(0.01) else break
  }
  kill_pids(alive())
  for (i in 1:100) if (length(alive())) Sys.sleep(0.01) else break
  unlink(launched$dir, recursive = TRUE, force = TRUE)
  invisible(NULL)
}

# Reaps forked workers (parallel::mccollect() waits for each to end),
# first killing them with `kill = TRUE`. Without it, each must be ending:
# sent "quit", its connection closed or killed (as the link's close() does).
reap_forks <- function(jobs, kill = FALSE) {
  pids <- vapply(jobs, `[[`, integer(1), "pid")
  if (kill) kill_pids(pids)
  if (length(pids)) suppressWarnings(parallel::mccollect(pids, wait = TRUE))
  # each ends once its pipe is read to the end and is then reaped by
  # parallel's handler: gone within moments
  for (i in 1:3000) {
    if (!any(vapply(pids, tools::pskill, logical(1), 0L))) break
    Sys.sleep(0.001)
  }
  invisible(NULL)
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
  fixed <- bm_option("blockmeans.worker_port")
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
  round <- function(ws, make_req, stream = FALSE, survive = FALSE) {
    out <- vector("list", length(ws))
    # with `survive`, a lost worker's reply is a lost_reply() and the
    # others' replies are read all the same
    lose <- function(i, why, message = lost_message(name(ws[i]), why)) {
      dead[ws[i]] <<- TRUE
      if (!survive) worker_lost(message)
      out[i] <<- list(lost_reply(why))
    }
    for (i in seq_along(ws)) {
      w <- ws[i]
      if (dead[w]) {
        lose(i, "it stopped responding earlier in this call",
             sprintf("%s stopped responding earlier in this call", name(w)))
      }
    }
    for (i in seq_along(ws)) {
      w <- ws[i]
      if (dead[w]) next
      # a reply left unread means the worker is still busy with an older request
      if (pending[w]) worker_lost(lost_message(name(w), "an earlier request was not answered"))
      req <- make_req(w)
      ok <- tryCatch({
        if (stream) serialize(req, cons[[w]], xdr = FALSE) else
          writeBin(serialize(req, NULL, xdr = FALSE), cons[[w]])
        TRUE
      }, error = function(e) failed_why(conditionMessage(e)))
      rm(req)
      if (!isTRUE(ok)) {
        lose(i, ok)
        next
      }
      pending[w] <<- TRUE
    }
    failure <- NULL
    timeout <- worker_timeout()
    for (i in seq_along(ws)) {
      w <- ws[i]
      if (!pending[w]) next
      socketTimeout(cons[[w]], timeout)
      t0 <- Sys.time()
      r <- tryCatch(unserialize(cons[[w]]), error = function(e) e)
      if (inherits(r, "error")) {
        dead[w] <<- TRUE
        # the whole wait, or a failure at once (the worker ended, say)
        waited <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
        why <- if (waited >= timeout - 0.5) {
          sprintf("no reply within %s seconds", format(timeout))
        } else failed_why(conditionMessage(r))
        if (survive) out[i] <- list(lost_reply(why))
        if (is.null(failure)) failure <- lost_message(name(w), why)
        next
      }
      pending[w] <<- FALSE
      out[[i]] <- r
    }
    if (!is.null(failure) && !survive) worker_lost(failure)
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
      holding_interrupts(parallel::clusterApply(nodes(ws), reqs, shipped_op())),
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
        for (i in 1:2) parallel::clusterApply(cl, rep(list(req), length(cl)), shipped_op())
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
  if (length(workers) != 1L || !is_whole(workers, 1, .Machine$integer.max)) {
    .stop(paste("'workers' must be NULL, a whole number of workers or a",
                "cluster from parallel::makeCluster() or mirai::make_cluster()"))
  }
  if (use_forks()) fork_link(as.integer(workers)) else start_workers(as.integer(workers), fork = FALSE)
}

# The link to `n` forks of this process (start_workers()), started when it
# is first used, or by `start(preload)`: that gives each fork its share of
# in-memory blocks from the memory it inherits (TRUE when it did, FALSE
# when the forks had already started). Before that, nothing is started to
# close a call that never opened. It answers as the link it wraps.
fork_link <- function(n) {
  link <- NULL
  start <- function(preload = NULL) {
    if (!is.null(link)) return(FALSE)
    link <<- start_workers(n, fork = TRUE, preload = preload)
    !is.null(preload) && link$forked
  }
  started <- function() !is.null(link)
  wrap <- function(f) {
    force(f)
    function(...) {
      start()
      link[[f]](...)
    }
  }
  # the methods of an owned link, forwarded
  template <- owned_link(list(), integer(0))
  fields <- names(template)[vapply(template, is.function, logical(1))]
  out <- lapply(stats::setNames(fields, fields), wrap)
  out$size <- n
  out$pinned <- TRUE
  out$owned <- TRUE
  out$start <- start
  out$name <- function(w) if (started()) link$name(w) else sprintf("worker %d (localhost)", w)
  out$round <- function(ws, ...) {
    if (!length(ws)) return(list())
    start()
    link$round(ws, ...)
  }
  out$live <- function(ws) if (started()) link$live(ws) else integer(0)
  out$pids <- function() if (started()) link$pids() else integer(0)
  out$close <- function() if (started()) link$close() else invisible(NULL)
  out$opened <- function(id) NULL
  out$closed <- function(id) NULL
  out
}

close_workers <- function(link) {
  if (!is.null(link)) link$close()
  invisible(NULL)
}
