# Blocks resident on R worker processes of a `parallel` cluster.
#
# The worker store answers the calls of the local store (blocks.R), but its
# blocks live on the workers: each worker holds a local store over the blocks
# assigned to it, under a per-call id, for the whole fit. The caller sends
# only small arguments (centers, seeds, row numbers) and places the workers'
# per-block replies at their block numbers, so the driver sees exactly what
# the local store would give it for the same blocks, whatever the number of
# workers.

#' @importFrom parallel makePSOCKcluster stopCluster clusterCall
NULL

# Worker side: the state of each call this process serves, by call id.
.worker_state <- new.env(parent = emptyenv())

# Caller side: numbers the calls of this process, for their ids.
.calls <- new.env(parent = emptyenv())
.calls$count <- 0L

# Runs one of the package's internal functions on a worker. It lives in the
# base environment so that it unserializes on a worker that lacks the
# package; errors come back as values, so that every worker's reply is read
# and a caller's cluster stays in step.
remote_op <- function(op, args) {
  tryCatch({
    if (!requireNamespace("blockmeans", quietly = TRUE)) {
      stop(sprintf(
        "the package blockmeans is not installed here (library paths: %s)",
        paste(.libPaths(), collapse = ", ")), call. = FALSE)
    }
    ns <- asNamespace("blockmeans")
    if (!exists(op, envir = ns, inherits = FALSE)) {
      stop(sprintf(paste("the blockmeans installed here (%s, in %s) is not",
                         "the caller's: it lacks '%s'"),
                   getNamespaceVersion(ns), dirname(getNamespaceInfo(ns, "path")),
                   op), call. = FALSE)
    }
    do.call(get(op, envir = ns), args)
  }, error = function(e) {
    structure(list(message = conditionMessage(e)),
              class = "blockmeans_remote_error")
  })
}
environment(remote_op) <- baseenv()

# ---------------------------------------------------------------------------
# Worker side

# Opens the state of call `id`: reads the worker's files (or takes the blocks
# sent) and makes a local store over them. Returns, per block, its rows,
# columns and column names, for the caller's checks.
wk_open <- function(id, version, blocks = NULL, files = NULL, threads = 1L) {
  mine <- unname(getNamespaceVersion("blockmeans"))
  if (!identical(mine, version)) {
    .stop(sprintf("blockmeans %s is installed here, the caller runs %s",
                  mine, version))
  }
  # files: block sources (sources.R), read here
  store <- if (is.null(files)) local_store(blocks, threads) else
    source_store(files, threads)
  assign(id, store, envir = .worker_state)
  single_write_replies(TRUE)
  if (!is.null(files)) return(store$info)
  lapply(blocks, block_shape)
}

# Calls a method of the local store of call `id`.
wk_run <- function(id, method, args) {
  store <- .worker_state[[id]]
  if (is.null(store)) .stop("this worker holds no blocks for the call (was it restarted?)")
  do.call(store[[method]], args)
}

wk_close <- function(id) {
  if (exists(id, envir = .worker_state, inherits = FALSE)) {
    rm(list = id, envir = .worker_state)
  }
  if (length(ls(.worker_state)) == 0L) single_write_replies(FALSE)
  invisible(NULL)
}

# A socket worker writes its replies in 4 KB pieces (serialize() to the
# connection), and TCP's small-segment rules then hold each reply back for
# ~40 ms, a fixed cost on every iteration. While this worker holds blocks,
# its connection to the caller gets a class whose replies go out as one
# write of the same bytes; with the last call's state gone it is put back.
# The connection is the `master` of parallel's worker loop; when that loop
# is not found (another worker type or version of parallel), nothing
# changes.
single_write_replies <- function(on) {
  loop <- get0("workLoop", envir = asNamespace("parallel"), inherits = FALSE)
  if (!is.function(loop)) return(invisible(FALSE))
  for (i in rev(seq_len(sys.nframe()))) {
    if (!identical(sys.function(i), loop)) next
    frame <- sys.frame(i)
    master <- get0("master", envir = frame, inherits = FALSE)
    if (!inherits(master, c("SOCKnode", "SOCK0node"))) return(invisible(FALSE))
    cls <- setdiff(class(master), "blockmeans_node")
    if (on) {
      registerS3method("sendData", "blockmeans_node", send_data_once,
                       envir = asNamespace("parallel"))
      cls <- c("blockmeans_node", cls)
    }
    class(master) <- cls
    assign("master", master, envir = frame)
    return(invisible(TRUE))
  }
  invisible(FALSE)
}

send_data_once <- function(node, data) {
  writeBin(serialize(data, NULL, xdr = !inherits(node, "SOCK0node")), node$con)
}

# Puts the paths `lib` first in a new local worker's library paths. In the base
# environment, as remote_op(), so that sending it loads no package.
wk_libpaths <- function(lib) {
  .libPaths(c(lib, .libPaths()))
  invisible(NULL)
}
environment(wk_libpaths) <- baseenv()

# ---------------------------------------------------------------------------
# Caller side: starting and stopping workers

# NULL (work in this process), or list(cl, owned). A whole number starts
# that many local workers, which load the package from the library this
# process loaded it from (and its dependencies from this process's library
# paths); a cluster is used as it is.
open_workers <- function(workers) {
  if (is.null(workers)) return(NULL)
  if (inherits(workers, "cluster")) {
    if (length(workers) < 1L) .stop("'workers' is a cluster with no workers")
    return(list(cl = workers, owned = FALSE))
  }
  if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) ||
      workers < 1 || workers != round(workers)) {
    .stop(paste("'workers' must be NULL, a whole number of workers or a",
                "cluster from parallel::makeCluster()"))
  }
  cl <- parallel::makePSOCKcluster(as.integer(workers))
  pool <- list(cl = cl, owned = TRUE)
  # this process's library paths, the one it loaded the package from first:
  # the package's dependencies may live in any of them
  lib <- unique(c(dirname(getNamespaceInfo("blockmeans", "path")), .libPaths()))
  tryCatch(parallel::clusterCall(cl, wk_libpaths, lib),
           error = function(e) { close_workers(pool); stop(e) })
  pool
}

# Stops the workers this call started, one by one, so that a dead worker
# does not keep the others running.
close_workers <- function(pool) {
  if (is.null(pool) || !pool$owned) return(invisible(NULL))
  for (i in seq_along(pool$cl)) {
    try(parallel::stopCluster(pool$cl[i]), silent = TRUE)
  }
  invisible(NULL)
}

# The default `block_rows` for a single matrix on workers: about 128 blocks,
# whatever the number of workers, so that the bytes each iteration ships do
# not grow with n.
default_block_rows <- function(n) max(1, ceiling(n / 128))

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
  pool <- open_workers(workers)
  on.exit(close_workers(pool))
  store <- make_store(x, pool, block_rows, columns, resident, strict, arg,
                      threads)
  on.exit(store$close(), add = TRUE, after = FALSE)
  fun(store)
}

# The data as a store: in this process when `pool` is NULL, else on the
# pool's workers. `x` is a matrix, a data frame, a list of them, or data in
# files (sources.R: paths, block_files(), a big.matrix). `columns` picks
# columns by name (`strict = FALSE`: only from data that has names);
# `resident = FALSE` reads file blocks again in every pass. The native work
# runs on `threads` threads in each process.
make_store <- function(x, pool, block_rows = NULL, columns = NULL,
                       resident = TRUE, strict = TRUE, arg = "x",
                       threads = 1L) {
  if (is_vector_data(x)) x <- as.matrix(x)
  if (!isTRUE(resident) && !isFALSE(resident)) {
    .stop("'resident' must be TRUE or FALSE")
  }
  if (is_source_input(x)) {
    srcs <- as_sources(x, block_rows, columns, strict, stream = !resident)
    if (is.null(pool)) {
      store <- source_store(srcs, threads)
      on.exit(store$close())
      check_block_columns(store$info, source_labels(srcs))
      on.exit()
      return(store)
    }
    return(worker_store(pool$cl, files = srcs, threads = threads))
  }
  if (!resident) {
    .stop(paste("'resident = FALSE' reads blocks from their files in every",
                "pass; 'x' is already in memory"))
  }
  x <- select_in_memory(x, columns, strict, arg)
  if (is.null(pool)) return(local_store(as_blocks(x, block_rows), threads))
  if (is.matrix(x) || is.data.frame(x)) {
    m <- as_block(x, "x")
    rows <- if (is.null(block_rows)) default_block_rows(nrow(m)) else block_rows
    ranges <- row_ranges(nrow(m), rows)
    get_block <- function(b) {
      if (length(ranges) == 1L) m else m[ranges[[b]], , drop = FALSE]
    }
    return(worker_store(pool$cl, n = lengths(ranges), get_block = get_block,
                        threads = threads))
  }
  blocks <- as_blocks(x, block_rows)
  worker_store(pool$cl, n = vapply(blocks, nrow, integer(1)),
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

# Either `files` (read by the workers) or `n` (rows per block) and
# `get_block(b)` (the block, sent once to its worker). Each worker's local
# store runs on `threads` threads.
worker_store <- function(cl, files = NULL, n = NULL, get_block = NULL,
                         threads = 1L) {
  link <- worker_link(cl)
  .calls$count <- .calls$count + 1L
  id <- sprintf("%s-%d-%d", Sys.info()[["nodename"]], Sys.getpid(),
                .calls$count)
  version <- unname(getNamespaceVersion("blockmeans"))

  if (!is.null(files)) {
    # weights by bytes on disk, as the first worker sees the files
    sizes <- link$call(1L, "source_weights", list(files))[[1L]]
    if (anyNA(sizes)) {
      .stop(sprintf("block file '%s' does not exist on %s",
                    source_labels(files)[which(is.na(sizes))[1L]], link$name(1L)))
    }
    owners <- assign_blocks(sizes, length(cl))
    args <- lapply(owners, function(bs) {
      list(id, version, files = files[bs], threads = threads)
    })
  } else {
    owners <- assign_blocks(n, length(cl))
    args <- NULL
  }
  used <- which(lengths(owners) > 0L)
  # position of block b in its worker's list
  owner <- integer(0)
  pos <- integer(0)
  for (w in used) {
    owner[owners[[w]]] <- w
    pos[owners[[w]]] <- seq_along(owners[[w]])
  }

  opened <- FALSE
  on.exit(if (!opened) link$close(id, used))
  info <- vector("list", length(owner))
  for (w in used) {
    # blocks from memory go one worker at a time, so the caller never holds
    # a second copy of more than one worker's share
    a <- if (is.null(files)) {
      list(id, version, lapply(owners[[w]], get_block), threads = threads)
    } else args[[w]]
    link$send(w, "wk_open", a, stream = is.null(files))
    if (is.null(files)) a <- NULL
  }
  replies <- link$receive(used)
  for (w in used) info[owners[[w]]] <- replies[[as.character(w)]]
  if (!is.null(files)) check_block_columns(info, source_labels(files))
  opened <- TRUE

  # calls the store method on every worker holding blocks; replies by worker
  each <- function(method, ...) {
    args <- list(...)
    for (w in used) link$send(w, "wk_run", list(id, method, args))
    link$receive(used)
  }
  one <- function(w, method, ...) {
    link$call(w, "wk_run", list(id, method, list(...)))[[1L]]
  }
  # per-block replies (vectors, lists or matrices by rows) in block order
  in_block_order <- function(replies) {
    out <- vector(mode(replies[[1L]]), length(owner))
    for (w in used) out[owners[[w]]] <- replies[[as.character(w)]]
    out
  }
  rows_in_block_order <- function(replies) {
    out <- NULL
    for (w in used) {
      r <- replies[[as.character(w)]]
      if (is.null(out)) out <- matrix(r[0L], length(owner), ncol(r))
      out[owners[[w]], ] <- r
    }
    out
  }

  nb <- vapply(info, `[[`, integer(1), "nrow")
  list(
    n = nb,
    p = info[[1L]]$ncol,
    colnames = info[[1L]]$colnames,
    block_rownames = function() in_block_order(each("block_rownames")),
    reset = function() {
      each("reset")
      invisible(NULL)
    },
    pass = function(centers, count = TRUE, prune = FALSE) {
      r <- each("pass", centers, count, prune)
      list(
        means = in_block_order(lapply(r, `[[`, "means")),
        sizes = rows_in_block_order(lapply(r, `[[`, "sizes")),
        changed = in_block_order(lapply(r, `[[`, "changed")),
        unplaced = in_block_order(lapply(r, `[[`, "unplaced")),
        tightened = in_block_order(lapply(r, `[[`, "tightened")),
        scanned = in_block_order(lapply(r, `[[`, "scanned"))
      )
    },
    wss = function(centers) rows_in_block_order(each("wss", centers)),
    totss = function(center) in_block_order(each("totss", center)),
    colsums = function() rows_in_block_order(each("colsums")),
    rows = function(index) {
      ends <- cumsum(nb)
      b <- findInterval(index - 1, ends) + 1L
      local <- index - c(0, ends)[b]
      out <- matrix(0, length(index), info[[1L]]$ncol)
      for (w in unique(owner[b])) {
        sel <- which(owner[b] == w)
        # row numbers within the worker's blocks taken together
        starts <- c(0, cumsum(nb[owners[[w]]]))
        within <- starts[pos[b[sel]]] + local[sel]
        out[sel, ] <- one(w, "rows", within)
      }
      out
    },
    d2_update = function(center) in_block_order(each("d2_update", center)),
    d2_add = function(points) in_block_order(each("d2_add", points)),
    d2_clear = function() {
      each("d2_clear")
      invisible(NULL)
    },
    d2_pick = function(b, r) one(owner[b], "d2_pick", pos[b], r),
    oversample = function(seeds, scale) {
      # each worker gets the seeds of its own blocks
      for (w in used) {
        link$send(w, "wk_run", list(id, "oversample",
                                    list(seeds[owners[[w]]], scale)))
      }
      in_block_order(link$receive(used))
    },
    nearest_counts = function(points) rows_in_block_order(each("nearest_counts", points)),
    keep = function() {
      each("keep")
      invisible(NULL)
    },
    labels = function() in_block_order(each("labels")),
    write_labels = function(to) in_block_order(each("write_labels", to)),
    close = function() link$close(id, used)
  )
}

# Sends calls to single workers and reads their replies, keeping note of
# the calls still out, so that an error or an interrupt never leaves a reply
# unread on a caller's cluster. A worker whose connection fails is marked
# dead and named in the error.
worker_link <- function(cl) {
  send_call <- get("sendCall", envir = asNamespace("parallel"))
  recv_result <- get("recvResult", envir = asNamespace("parallel"))
  out <- logical(length(cl))
  dead <- logical(length(cl))

  name <- function(w) {
    host <- cl[[w]]$host
    if (is.null(host)) sprintf("worker %d", w) else sprintf("worker %d (%s)", w, host)
  }
  lost <- function(w, e) {
    dead[w] <<- TRUE
    out[w] <<- FALSE
    .stop(sprintf(
      "%s stopped responding (%s); the blocks it held are lost, so the fit cannot go on",
      name(w), conditionMessage(e)))
  }
  send <- function(w, op, args, base = FALSE, stream = FALSE) {
    if (dead[w]) .stop(sprintf("%s stopped responding earlier in this call", name(w)))
    # a reply left unread by an earlier failure would be taken for this one
    if (out[w]) drain()
    fun <- if (base) op else remote_op
    a <- if (base) args else list(op, args)
    tryCatch(write_call(cl[[w]], fun, a, stream), error = function(e) lost(w, e))
    out[w] <<- TRUE
  }
  # parallel's sendCall() serializes to the socket in 4 KB pieces, and TCP's
  # small-segment rules can then hold a message back for ~40 ms; a socket
  # node gets its call as one write of the message sendCall() would send.
  # Large data (`stream`) goes through sendCall() itself, without a copy.
  write_call <- function(node, fun, args, stream) {
    sock <- inherits(node, c("SOCKnode", "SOCK0node"))
    if (stream || !sock) return(send_call(node, fun, args))
    msg <- list(type = "EXEC",
                data = list(fun = fun, args = args, return = TRUE, tag = NULL),
                tag = NULL)
    writeBin(serialize(msg, NULL, xdr = inherits(node, "SOCKnode")), node$con)
  }
  # Reads the replies of workers `ws` (all of them, even after an error)
  # and returns them by worker number; then reports the first failure.
  receive <- function(ws) {
    replies <- list()
    failure <- NULL
    for (w in ws) {
      r <- tryCatch({
        v <- recv_result(cl[[w]])
        out[w] <<- FALSE
        v
      }, error = function(e) {
        tryCatch(lost(w, e), error = function(e2) e2)
      })
      # an interrupt goes on up with the reply still out: close() reads it
      if (inherits(r, "error")) {
        if (is.null(failure)) failure <- conditionMessage(r)
      } else if (inherits(r, "blockmeans_remote_error")) {
        if (is.null(failure)) failure <- sprintf("%s: %s", name(w), r$message)
      } else if (inherits(r, "try-error")) {
        if (is.null(failure)) failure <- sprintf("%s: %s", name(w), as.character(r))
      } else {
        replies[as.character(w)] <- list(r)
      }
    }
    if (!is.null(failure)) .stop(failure)
    replies
  }
  call <- function(w, op, args, base = FALSE) {
    send(w, op, args, base)
    receive(w)
  }
  # Reads the replies still out (the workers finish what they were doing).
  drain <- function() {
    for (w in which(out & !dead)) {
      tryCatch(recv_result(cl[[w]]), error = function(e) dead[w] <<- TRUE)
      out[w] <<- FALSE
    }
  }
  close <- function(id, ws) {
    drain()
    for (w in ws[!dead[ws]]) {
      tryCatch(send_call(cl[[w]], remote_op, list("wk_close", list(id))),
               error = function(e) dead[w] <<- TRUE)
      out[w] <<- !dead[w]
    }
    drain()
    invisible(NULL)
  }
  list(send = send, receive = receive, call = call, close = close,
       name = name)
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
