# The link to workers that blockmeans starts: a wire to each (a socket
# pair to a fork, a loopback connection to a new R process), with a
# per-request timeout and waits that a Ctrl-C ends.

# `options = "no-delay"` for socketConnection()/socketAccept() where this R
# has it (TCP_NODELAY: a reply goes out at once, not after ~40 ms).
no_delay <- function() {
  if ("options" %in% names(formals(socketConnection))) list(options = "no-delay") else list()
}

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

# The wire to one worker: send(obj, timeout, stream) and recv(timeout) of
# R objects serialized without XDR (both ends are this machine), close().
# Over a descriptor of this process's (sockets.cpp: a socket pair to a
# fork, or a loopback connection), serialized into the wire and
# unserialized from it as it comes (no copy of a large request); every
# wait ends at a Ctrl-C or at its timeout.
fd_wire <- function(fd) {
  force(fd)
  open <- TRUE
  list(
    send = function(obj, timeout, stream = FALSE) {
      .Call("wire_send", fd, obj, timeout, PACKAGE = "blockmeans")
    },
    recv = function(timeout) .Call("wire_recv", fd, timeout, PACKAGE = "blockmeans"),
    close = function() {
      # once: the number may be another descriptor's afterwards
      if (open) .Call("wire_close", fd, PACKAGE = "blockmeans")
      open <<- FALSE
      invisible(NULL)
    })
}

# The same over an R socket connection (on Windows, where the workers
# connect through R's sockets); with `stream`, serialized straight into the
# connection (no copy of a large request in memory).
con_wire <- function(con) {
  force(con)
  list(
    send = function(obj, timeout, stream = FALSE) {
      socketTimeout(con, timeout)
      if (stream) serialize(obj, con, xdr = FALSE) else
        writeBin(serialize(obj, NULL, xdr = FALSE), con)
    },
    recv = function(timeout) {
      socketTimeout(con, timeout)
      unserialize(con)
    },
    close = function() try(base::close(con), silent = TRUE))
}

# The link to workers this process started: one wire each. A worker whose
# reply is missing (interrupt, timeout, lost connection) is killed when the
# link is closed; the others end when their wire closes.
owned_link <- function(wires, pids) {
  pending <- logical(length(wires))
  dead <- logical(length(wires))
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
        wires[[w]]$send(req, worker_timeout(), stream)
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
      t0 <- Sys.time()
      r <- tryCatch(wires[[w]]$recv(timeout), error = function(e) e)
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
    for (w in seq_along(wires)) {
      if (!pending[w] && !dead[w]) try(wires[[w]]$send(list(op = "quit"), 1), silent = TRUE)
      wires[[w]]$close()
    }
    kill_pids(pids[pending | dead])
    invisible(NULL)
  }
  list(size = length(wires), pinned = TRUE, owned = TRUE, name = name,
       round = round, close = close, pids = function() pids,
       live = function(ws) ws[!dead[ws] & !pending[ws]],
       opened = function(id) NULL, closed = function(id) NULL)
}
