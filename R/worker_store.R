# Blocks resident on R worker processes.
#
# The worker store answers the calls of the local store (blocks.R), but its
# blocks live on worker processes: each holds, under a per-call id, a local
# store for every share of blocks ("slot") it was given, for the whole fit.
# The caller sends only small arguments (centers, seeds, row numbers) and
# places the per-block replies at their block numbers, so the driver sees
# exactly what the local store would give it for the same blocks, whatever
# the number of workers. The requests travel over a link (workers.R).

# ---------------------------------------------------------------------------
# Caller side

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

# The methods of the local store that the worker store passes on to every
# slot. Each returns a list with one element per block (blocks.R), which
# the worker store puts in block order; an entry says only what cannot be
# told from that: `per_block`, the positions of the arguments that hold one
# element per block (each slot gets its blocks' elements), and `nothing =
# TRUE` for a method that returns nothing. A new method of the local store
# needs one line here. rows() and d2_pick(), which address rows or a single
# block, are written out in worker_store().
store_methods <- list(
  block_rownames = list(),
  reset = list(nothing = TRUE),
  pass = list(),
  wss = list(),
  totss = list(),
  colsums = list(),
  d2_update = list(),
  d2_add = list(),
  d2_clear = list(nothing = TRUE),
  oversample = list(per_block = 1L),
  nearest_counts = list(),
  keep = list(nothing = TRUE),
  labels = list(),
  write_labels = list()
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
  open_blocks <- function(w) {
    request("open", version = version, slot = as.character(w),
            blocks = lapply(owners[[w]], get_block), threads = threads)
  }
  # forks of this process take their share of in-memory blocks from the
  # memory they inherit: nothing is shipped
  inherited <- is.null(files) && is.function(link$start) &&
    link$start(function(w) if (w %in% used) open_blocks(w))
  link$opened(id)
  opened <- FALSE
  on.exit(if (!opened) close_call())
  open_req <- function(w) {
    if (!w %in% used) return(request("ping"))
    if (inherited) return(request("open", inherited = TRUE))
    if (is.null(files)) {
      open_blocks(w)
    } else {
      request("open", version = version, slot = as.character(w),
              files = files[owners[[w]]], threads = threads)
    }
  }
  ws <- if (link$pinned) used else all_nodes
  if (!link$owned) check_replies(link$round(ws, function(w) request("guard")), ws)
  replies <- check_replies(link$round(ws, open_req, stream = is.null(files) && !inherited), ws)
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
  if (!is.null(files)) check_file_columns(info, source_labels(files))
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

  # the slots' lists, one element per block, as one list in block order
  place <- function(values) {
    out <- vector("list", length(owner))
    for (key in names(values)) out[owners[[as.integer(key)]]] <- values[[key]]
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
      values <- run(name, args, slot_args)
      if (isTRUE(how$nothing)) invisible(NULL) else place(values)
    }
  }
  nb <- vapply(info, `[[`, integer(1), "nrow")
  store <- lapply(stats::setNames(names(store_methods), names(store_methods)), method)
  c(list(n = nb, p = info[[1L]]$ncol,
         colnames = data_colnames(lapply(info, `[[`, "colnames"))), store, list(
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

# ---------------------------------------------------------------------------
# Worker side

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
