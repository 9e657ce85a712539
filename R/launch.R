# Starting and ending the workers that blockmeans starts (forks of this
# process, or new R processes), and choosing the link for 'workers'.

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
    # a connection that has not proved the secret within 5 seconds is closed
    # (a worker sends it at once, but a loaded machine may not run it at once)
    late <- which(as.numeric(Sys.time()) - since > 5)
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
                                          open = "a+b", timeout = 2), no_delay()))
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
    # in a session of its own (setsid, which forks when it is started as a
    # process group leader), a shell writes its pid and becomes the worker,
    # so the pid written is always the worker's
    setsid <- Sys.which("setsid")
    cmd <- paste(if (nzchar(setsid)) shQuote(setsid),
                 "/bin/sh -c", shQuote('echo $$ >> "$0"; exec "$@"'), shQuote(pidfile),
                 shQuote(rscript), "-e", shQuote(expr), "</dev/null >/dev/null 2>&1")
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
  out <- list()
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
