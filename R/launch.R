# Starting and ending the workers that blockmeans starts (forks of this
# process, or new R processes), and choosing the link for 'workers'.

# Whether the workers that blockmeans starts are forks of this process:
# where there is fork (not on Windows), unless the option
# `blockmeans.fork` is FALSE.
use_forks <- function() {
  bm_option("blockmeans.fork") && .Platform$OS.type == "unix"
}

# Starts `n` local workers and returns their link.
#
# With `fork = TRUE` the workers are forks of this process
# (parallel::mcparallel(), fork_main()), each talking to this process over
# a socket pair made just before its fork: nothing listens on a port, and
# no other process can reach them. Worker w first runs `preload(w)` when it
# is given (its share of in-memory blocks, taken from the inherited
# memory) and then says it is ready. SIGINT is held back while they are
# forked; each first goes to a session of its own. They are reaped when
# the link is closed, and at once when the start fails. Where the system
# refuses a fork, the workers are new R processes instead (the link's
# `forked` is FALSE).
#
# Otherwise they run `Rscript -e blockmeans:::worker_main()` in a session
# of their own (setsid, where there is one), find the package in this
# process's library paths and connect back to a port this process listens
# on, on 127.0.0.1 only (accept_workers()); the secret each must send
# first is in a file only this user can read (its path, not the secret, is
# in the workers' environment).
start_workers <- function(n, setup_timeout = 60, fork = use_forks(),
                          preload = NULL) {
  jobs <- list()
  # this process's ends of the forks' socket pairs
  ends <- integer(0)
  wires <- list()
  pids <- integer(0)
  launched <- NULL
  started <- FALSE
  on.exit(if (!started) {
    for (fd in ends) .Call("wire_close", fd, PACKAGE = "blockmeans")
    for (wire in wires) wire$close()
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
        pair <- .Call("wire_pair", PACKAGE = "blockmeans")
        ends[w] <- pair[1L]
        # the fork closes the ends of this process's it inherits, its
        # siblings' too; this process closes the fork's end once forked
        job <- tryCatch(parallel::mcparallel(
          fork_main(pair[2L], ends, if (!is.null(preload)) function() preload(w)),
          mc.set.seed = FALSE, silent = TRUE),
          finally = .Call("wire_close", pair[2L], PACKAGE = "blockmeans"))
        jobs[[w]] <- job
      }
      TRUE
    }, error = function(e) FALSE)
    unblock()
    if (!forked) {
      for (fd in ends) .Call("wire_close", fd, PACKAGE = "blockmeans")
      ends <- integer(0)
      reap_forks(jobs, kill = TRUE)
      jobs <- list()
      fork <- FALSE
    }
  }
  if (fork) {
    pids <- vapply(jobs, `[[`, integer(1), "pid")
    ready <- forks_ready(ends, pids, setup_timeout)
    wires <- lapply(ends, fd_wire)
    ends <- integer(0)
  } else {
    got <- accept_workers(n, setup_timeout, function(port, key) {
      launched <<- launch_rscripts(n, port, key)
      launched
    })
    wires <- got$wires
    pids <- got$pids
  }
  link <- owned_link(wires, pids)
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

# Waits until each fork has said it is ready on its wire (`fds`, this
# process's ends): it sends its pid, which must be `pids[w]`. A fork that
# ends first (its wire closes) ends the start at once.
forks_ready <- function(fds, pids, setup_timeout) {
  n <- length(fds)
  got <- rep(list(raw(0)), n)
  t0 <- Sys.time()
  repeat {
    waiting <- which(lengths(got) < 4L)
    if (!length(waiting)) break
    left <- setup_timeout - as.numeric(difftime(Sys.time(), t0, units = "secs"))
    if (left <= 0) {
      .stop(sprintf("%d of %d workers did not start within %d seconds",
                    length(waiting), n, setup_timeout))
    }
    ready <- .Call("wire_ready", fds[waiting], min(left, 0.5), PACKAGE = "blockmeans")
    for (w in waiting[ready]) {
      bytes <- .Call("wire_take", fds[w], 4L - length(got[[w]]), PACKAGE = "blockmeans")
      if (is.null(bytes)) {
        .stop(sprintf("%d of %d workers ended while starting (pid %d)", 1L, n, pids[w]))
      }
      got[[w]] <- c(got[[w]], bytes)
    }
  }
  said <- vapply(got, readBin, integer(1), what = "integer")
  if (!identical(said, pids)) .stop("a forked worker gave another process id than its own")
  invisible(TRUE)
}

# The seconds left of the set-up begun at t0, or the error that `started`
# of `n` workers came in time.
setup_left <- function(t0, setup_timeout, n, started) {
  left <- setup_timeout - as.numeric(difftime(Sys.time(), t0, units = "secs"))
  if (left <= 0) {
    .stop(sprintf("%d of %d workers did not start within %d seconds",
                  n - started, n, setup_timeout))
  }
  left
}

# The connections of `n` workers started by `launch(port, key)` (which
# returns their `pids()`, the process ids launched so far), each of which
# must first send the secret `key` and its pid. Connections are taken as
# they come, all at once (not one after the other): each is read as its
# bytes come, without waiting on it, and one that has not sent them whole
# within 5 seconds (a worker sends them in one write, at once, but a loaded
# machine may not run it at once) is closed without having been sent a
# byte; past 256 waiting connections, the oldest is closed. So a silent,
# slow or flooding client neither holds nor slows the start. The port
# listens on 127.0.0.1 only: only processes of this machine can reach it.
# Returns list(wires, pids).
accept_workers <- function(n, setup_timeout, launch) {
  if (.Platform$OS.type == "windows") return(accept_workers_r(n, setup_timeout, launch))
  key <- charToRaw(random_hex(32L))
  need <- length(key) + 4L
  fixed <- bm_option("blockmeans.worker_port")
  srv <- .Call("wire_listen", if (is.null(fixed)) 0L else as.integer(fixed),
               PACKAGE = "blockmeans")
  if (is.null(srv)) {
    .stop(if (is.null(fixed)) "cannot listen on a port for the workers" else
      sprintf("cannot listen on port %d for the workers (option blockmeans.worker_port)",
              as.integer(fixed)))
  }
  close_fd <- function(fd) .Call("wire_close", fd, PACKAGE = "blockmeans")
  on.exit(close_fd(srv[1L]))
  # connections yet to prove the secret: descriptor, when it came, its bytes
  fds <- integer(0)
  since <- numeric(0)
  got <- list()
  on.exit(for (fd in fds) close_fd(fd), add = TRUE)
  drop <- function(i, keep = FALSE) {
    if (!keep) for (fd in fds[i]) close_fd(fd)
    if (length(i)) {
      fds <<- fds[-i]
      since <<- since[-i]
      got <<- got[-i]
    }
  }
  wires <- list()
  pids <- integer(0)
  on.exit(if (length(wires) < n) for (wire in wires) wire$close(), add = TRUE)
  launched <- launch(srv[2L], key)
  t0 <- Sys.time()
  while (length(wires) < n) {
    left <- setup_left(t0, setup_timeout, n, length(wires))
    # workers that ended before they connected: no wait for them
    gone <- setdiff(launched$pids(), pids)
    gone <- gone[!vapply(gone, running, logical(1))]
    if (length(gone)) {
      .stop(sprintf("%d of %d workers ended while starting (pid %s)", length(gone), n,
                    paste(gone, collapse = ", ")))
    }
    drop(which(as.numeric(Sys.time()) - since > 5))
    ready <- .Call("wire_ready", c(srv[1L], fds), min(left, 0.1), PACKAGE = "blockmeans")
    done <- integer(0)
    for (i in which(ready[-1L])) {
      bytes <- .Call("wire_take", fds[i], need - length(got[[i]]), PACKAGE = "blockmeans")
      if (is.null(bytes)) {
        done <- c(done, i)
        next
      }
      got[[i]] <- c(got[[i]], bytes)
      if (length(got[[i]]) < need) next
      hello <- got[[i]]
      pid <- readBin(hello[-seq_along(key)], "integer")
      if (identical(hello[seq_along(key)], key) && !pid %in% pids) {
        wires <- c(wires, list(fd_wire(fds[i])))
        pids <- c(pids, pid)
        fds[i] <- -1L
      }
      done <- c(done, i)
    }
    drop(done)
    if (ready[1L]) {
      for (j in 1:64) {
        fd <- .Call("wire_accept", srv[1L], PACKAGE = "blockmeans")
        if (fd < 0L) break
        fds <- c(fds, fd)
        since <- c(since, as.numeric(Sys.time()))
        got <- c(got, list(raw(0)))
      }
      if (length(fds) > 256L) drop(seq_len(length(fds) - 256L))
    }
  }
  list(wires = wires, pids = pids)
}

# accept_workers() on Windows, with R's sockets: the port listens on every
# interface (R's serverSocket() cannot be bound to one), and connections
# are read one at a time, each given 5 seconds for the secret.
accept_workers_r <- function(n, setup_timeout, launch) {
  key <- charToRaw(random_hex(32L))
  srv <- listen_socket()
  on.exit(close(srv$socket))
  wires <- list()
  pids <- integer(0)
  on.exit(if (length(wires) < n) for (wire in wires) wire$close(), add = TRUE)
  launched <- launch(srv$port, key)
  t0 <- Sys.time()
  while (length(wires) < n) {
    left <- setup_left(t0, setup_timeout, n, length(wires))
    if (!socketSelect(list(srv$socket), FALSE, timeout = min(left, 0.1))) next
    con <- do.call(socketAccept, c(list(srv$socket, blocking = TRUE,
                                        open = "a+b", timeout = 5), no_delay()))
    hello <- tryCatch(readBin(con, "raw", length(key) + 4L), error = function(e) raw(0))
    pid <- if (length(hello) == length(key) + 4L) readBin(hello[-seq_along(key)], "integer")
    if (identical(hello[seq_along(key)], key) && length(pid) && !pid %in% pids) {
      wires <- c(wires, list(con_wire(con)))
      pids <- c(pids, pid)
    } else close(con)
  }
  list(wires = wires, pids = pids)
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
    all[vapply(all, running, logical(1))]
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

# An R listening socket on a free port (accept_workers_r()): the option
# `blockmeans.worker_port`, else ports picked from the process id and the
# clock.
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

# Whether process `pid` runs: it exists and has not ended (a worker that is
# not this process's child stays a zombie until whoever adopted it reaps
# it, which need not be at once).
running <- function(pid) {
  if (!tools::pskill(pid, 0L)) return(FALSE)
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(TRUE)
  line <- tryCatch(suppressWarnings(readLines(stat, warn = FALSE)), error = function(e) "")
  !identical(substr(sub("^.*\\) ", "", line[1L]), 1L, 1L), "Z")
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
