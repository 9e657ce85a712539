# Blocks resident on R worker processes.
#
# The worker store answers the calls of the local store (store_local.R), but its
# blocks live on worker processes: each holds, under a per-call id, a local
# store for every share of blocks ("slot") it was given, for the whole fit.
# The caller sends only small arguments (centers, seeds, row numbers) and
# places the per-block replies at their block numbers, so the driver sees
# exactly what the local store would give it for the same blocks, whatever
# the number of workers. The requests travel over a link (link.R).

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
# least cost so far (ties: lower worker number). Costs are rows, or
# bytes on disk for files; `load` is what each worker holds already (the
# survivors, when a lost worker's blocks move). Returns the block numbers
# of each worker, in block order.
assign_blocks <- function(costs, workers, load = numeric(workers)) {
  owner <- integer(length(costs))
  for (b in order(-costs, seq_along(costs))) {
    w <- which.min(load)
    owner[b] <- w
    load[w] <- load[w] + costs[b]
  }
  lapply(seq_len(workers), function(w) which(owner == w))
}

# The methods of the local store that the worker store passes on to every
# slot. Each returns a list with one element per block (store_local.R), which
# the worker store puts in block order; an entry says only what cannot be
# told from that: `per_block`, the positions of the arguments that hold one
# element per block (each slot gets its blocks' elements), `nothing = TRUE`
# for a method that returns nothing, and `state = TRUE` for a method that
# changes the state a store keeps between calls (the worker store notes
# those, journal_note(), to bring blocks it moves to another worker to the
# same state). A new method of the local store needs one line here. rows()
# and d2_pick(), which address rows or a single block, are written out in
# worker_store().
store_methods <- list(
  block_rownames = list(),
  reset = list(nothing = TRUE, state = TRUE),
  pass = list(state = TRUE),
  wss = list(),
  totss = list(),
  colsums = list(),
  d2_add = list(state = TRUE),
  d2_clear = list(nothing = TRUE, state = TRUE),
  oversample = list(per_block = 1L),
  nearest_counts = list(),
  keep = list(nothing = TRUE, state = TRUE),
  kept_labels = list(),
  criteria = list(),
  write_labels = list()
)

# The journal of the calls that made a store's state (see local_store()),
# kept as short as the state allows: the labels are those of the last pass
# since the last reset (a pass labels every row by the centers alone; its
# bounds only save work, and a store without them is exact too), the kept
# labels those of the pass before the last keep(), and the distances of
# the starts come from the d2 calls since the last d2_clear(), in order.
journal_note <- function(journal, name, args) {
  switch(name,
    reset = journal$pass <- NULL,
    pass = journal$pass <- args,
    keep = journal$kept <- list(pass = journal$pass),
    d2_clear = journal$d2 <- list(),
    d2_add = journal$d2 <- c(journal$d2, list(list(name, args))))
  journal
}

# The calls that bring a new store over the same blocks to the journal's
# state, as list(method, args).
journal_calls <- function(journal) {
  pass <- function(args) if (!is.null(args)) list(list("pass", args))
  c(if (!is.null(journal$kept)) {
      c(list(list("reset", list())), pass(journal$kept$pass), list(list("keep", list())))
    },
    list(list("reset", list())), pass(journal$pass), journal$d2)
}

# The calls opened by this process, counted for their ids: unique to the
# call across machines and processes.
.store_calls <- new.env(parent = emptyenv())
.store_calls$count <- 0L
new_call_id <- function() {
  .store_calls$count <- .store_calls$count + 1L
  sprintf("%s-%d-%d", Sys.info()[["nodename"]], Sys.getpid(), .store_calls$count)
}

# Either `files` (read by the workers) or `n` (rows per block) and
# `get_block(b)` (the block, sent once to its worker). Each worker's local
# store runs on `threads` threads.
#
# A worker lost during a call (it dies, or gives no reply in time) ends the
# fit, unless its blocks are files and the link keeps each share on one
# process (not mirai's): then the survivors read those blocks again, replay
# the journal on them and answer the call in its place, with a warning
# naming the lost worker; the result is the same, bit for bit.
worker_store <- function(link, files = NULL, n = NULL, get_block = NULL,
                         threads = 1L) {
  id <- new_call_id()
  version <- unname(getNamespaceVersion("blockmeans"))
  seq <- 0L
  all_nodes <- seq_len(link$size)
  request <- function(op, ...) list(op = op, id = id, seq = seq, ...)
  movable <- !is.null(files) && link$pinned
  # An interrupt during a request ends the fit: what runs after it is
  # clean-up (on.exit), which must neither wait on a worker that has not
  # answered nor replace the interrupt with an error of its own. So from
  # then on the calls that return nothing (d2_clear(), reset(), keep():
  # state of a fit that is over) and the closing of the call ask nothing
  # of the workers. Workers that blockmeans started are ended with the
  # link; a caller's cluster is put in step, and the call closed on it,
  # when it is next used.
  interrupted <- FALSE
  noting <- function(expr) {
    withCallingHandlers(expr, interrupt = function(e) interrupted <<- TRUE)
  }

  # errors of the workers' replies name the worker; the first one stops
  check_replies <- function(replies, ws) {
    for (i in seq_along(replies)) {
      r <- replies[[i]]
      if (!is.list(r) || is.null(r$kind)) {
        worker_lost(sprintf("%s gave no reply (%s)", link$name(ws[i]),
                            paste(format(r), collapse = " ")))
      }
      if (identical(r$kind, "lost")) worker_lost(lost_message(link$name(ws[i]), r$why))
      if (identical(r$kind, "error")) {
        # the worker's condition, with its classes and fields
        prefix <- sprintf("%s: ", link$name(ws[i]))
        if (is.list(r$condition)) resignal(r$condition, prefix)
        .stop(prefix, r$message)
      }
    }
    replies
  }

  if (!is.null(files)) {
    # costs by bytes on disk, as the first worker sees the files
    sizes <- check_replies(link$round(1L, function(w) request("sizes", files = files)), 1L)
    costs <- sizes[[1L]]$value
    if (anyNA(costs)) {
      .stop(sprintf("block file '%s' does not exist on %s",
                    source_labels(files)[which(is.na(costs))[1L]], link$name(1L)))
    }
  } else {
    costs <- n
  }
  owners <- assign_blocks(costs, link$size)
  used <- which(lengths(owners) > 0L)
  # the slots, by key: the node holding each and its blocks; a slot keeps
  # its blocks, and moves only as a whole, to new slots
  slot_node <- stats::setNames(used, as.character(used))
  slot_blocks <- stats::setNames(owners[used], as.character(used))
  # slot and position in its slot of block b
  owner <- character(0)
  pos <- integer(0)
  index_slots <- function() {
    for (key in names(slot_blocks)) {
      owner[slot_blocks[[key]]] <<- key
      pos[slot_blocks[[key]]] <<- seq_along(slot_blocks[[key]])
    }
  }
  index_slots()
  nodes_of <- function(keys) sort(unique(unname(slot_node[keys])))
  # the nodes holding slots (kept, for the requests to every slot)
  held <- nodes_of(names(slot_node))

  # closes the call on its workers (those still answering); on a cluster
  # served by any process, until every process holding a slot has answered
  holder <- character(0)
  close_call <- function() {
    if (interrupted) return(invisible(NULL))
    ws <- link$live(if (link$pinned) held else all_nodes)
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
  open_files <- function(slot, blocks) {
    request("open", version = version, slot = slot, files = files[blocks],
            threads = threads)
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
      open_files(as.character(w), owners[[w]])
    }
  }
  ws <- if (link$pinned) used else all_nodes
  if (!link$owned) check_replies(noting(link$round(ws, function(w) request("guard"))), ws)
  replies <- check_replies(noting(link$round(ws, open_req, stream = is.null(files) && !inherited)), ws)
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
    name <- link$name(slot_node[[key]])
    if (link$owned) name else sprintf("%s, pid %d", name, holder_pid[[key]])
  }
  journal <- list()
  moved <- 0L

  # One request for `method` to the slots `want`: with `targeted`, only
  # those slots run it, each with its own arguments (`per_slot(key)`, else
  # `args`); otherwise every slot of the nodes asked does, with `per_slot`'s
  # arguments when given. Returns the values by slot and the nodes found
  # lost (named by node: why).
  ask <- function(method, args, per_slot, want, targeted) {
    seq <<- seq + 1L
    slot_args <- if (targeted || !is.null(per_slot)) {
      lapply(stats::setNames(want, want), function(key) {
        if (is.null(per_slot)) args else per_slot(key)
      })
    }
    got <- list()
    nobody <- list()
    lost <- list()
    req <- request("run", method = method, args = if (is.null(slot_args)) args,
                   slot_args = slot_args)
    ws <- if (!link$pinned) all_nodes else
      if (length(want) == length(slot_node)) held else nodes_of(want)
    # nodes served by any process: ask again for slots not answered, as
    # long as some process was asked twice
    for (attempt in 1:5) {
      replies <- link$round(ws, function(w) req, survive = movable)
      again <- FALSE
      for (i in seq_along(replies)) {
        r <- replies[[i]]
        if (is.list(r) && identical(r$kind, "lost")) {
          lost[[as.character(ws[i])]] <- r$why
          next
        }
        check_replies(list(r), ws[i])
        if (!identical(r$id, id) || !identical(r$seq, seq)) {
          worker_lost(sprintf("%s answered another request: its replies are out of step",
                              link$name(ws[i])))
        }
        if (r$kind == "dup") again <- TRUE
        if (r$kind == "none") nobody[[as.character(ws[i])]] <- r
        if (r$kind == "none") next
        keys <- names(r$value)
        if (targeted) keys <- keys[keys %in% want]
        for (key in keys) {
          if (!identical(holder[[key]], r$token)) {
            worker_lost(sprintf("%s: a process that does not hold its blocks answered for them",
                                holder_name(key)))
          }
          got[key] <- list(r$value[[key]])
        }
      }
      missing <- want[!want %in% names(got)]
      if (!length(missing) || link$pinned || !again) break
    }
    if (length(lost)) missing <- missing[!slot_node[missing] %in% as.integer(names(lost))]
    if (length(missing)) {
      key <- missing[1L]
      r <- nobody[[as.character(slot_node[[key]])]]
      worker_lost(sprintf(paste(
        "%s holds blocks of this call, but %s; the blocks it held are lost,",
        "so the fit cannot go on"), holder_name(key),
        if (is.null(r)) "no reply came from it" else
          sprintf("the reply came from pid %d, which holds none of them (was the worker restarted?)",
                  r$pid)))
    }
    list(got = got, lost = lost)
  }

  # Runs `method` on the slots holding `blocks` (all by default), each with
  # `args` or its own `per_slot(key)`; returns the values by slot. The
  # blocks of a worker lost on the way move to the others (move_blocks()),
  # which then answer for them.
  run <- function(method, args = list(), per_slot = NULL, blocks = NULL) {
    noting(run_asked(method, args, per_slot, blocks))
  }
  run_asked <- function(method, args, per_slot, blocks) {
    slots_of <- function() if (is.null(blocks)) names(slot_node) else unique(owner[blocks])
    res <- ask(method, args, per_slot, slots_of(), targeted = FALSE)
    got <- res$got
    while (length(res$lost)) {
      move_blocks(res$lost)
      got <- got[names(got) %in% names(slot_node)]
      want <- slots_of()
      want <- want[!want %in% names(got)]
      if (!length(want)) break
      res <- ask(method, args, per_slot, want, targeted = TRUE)
      got <- c(got, res$got)
    }
    got
  }

  # The blocks of the lost nodes (`lost`: why, by node) go to the other
  # live workers, the heaviest first, each to the one holding the least so
  # far (ties: the lower node); they read them again from the files into
  # new slots, which the journal brings to the state the lost ones had. A
  # worker lost while this is under way ends the fit.
  move_blocks <- function(lost) {
    nodes <- as.integer(names(lost))
    keys <- names(slot_node)[slot_node %in% nodes]
    if (!length(keys)) return(invisible(NULL))
    if (!movable) {
      worker_lost(lost_message(holder_name(keys[1L]), lost[[as.character(slot_node[[keys[1L]]])]]))
    }
    survivors <- setdiff(link$live(all_nodes), nodes)
    names_lost <- vapply(keys, holder_name, "")
    if (!length(survivors)) {
      worker_lost(sprintf("%s stopped responding (%s) and no other worker is left to read its blocks",
                          names_lost[1L], lost[[1L]]))
    }
    orphans <- sort(unlist(slot_blocks[keys], use.names = FALSE))
    load <- vapply(survivors, function(w) {
      sum(costs[unlist(slot_blocks[slot_node == w])])
    }, numeric(1))
    target <- integer(length(orphans))
    shares <- assign_blocks(costs[orphans], length(survivors), load)
    for (i in seq_along(survivors)) target[shares[[i]]] <- survivors[i]
    was_node <- slot_node
    was_blocks <- slot_blocks
    slot_node <<- slot_node[!names(slot_node) %in% keys]
    slot_blocks[keys] <<- NULL
    new_keys <- character(0)
    for (w in sort(unique(target))) {
      moved <<- moved + 1L
      key <- sprintf("%d.%d", w, moved)
      slot_node[key] <<- w
      slot_blocks[[key]] <<- orphans[target == w]
      new_keys <- c(new_keys, key)
    }
    index_slots()
    held <<- nodes_of(names(slot_node))
    give_up <- function(r) {
      worker_lost(sprintf("%s stopped responding (%s) while the blocks of %s were read again",
                          link$name(as.integer(names(r))[1L]), r[[1L]], names_lost[1L]))
    }
    ws <- unname(slot_node[new_keys])
    replies <- link$round(ws, function(w) {
      key <- new_keys[slot_node[new_keys] == w]
      open_files(key, slot_blocks[[key]])
    }, survive = TRUE)
    gone <- vapply(replies, function(r) identical(r$kind, "lost"), logical(1))
    if (any(gone)) {
      give_up(stats::setNames(lapply(replies[gone], `[[`, "why"), ws[gone]))
    }
    check_replies(replies, ws)
    for (i in seq_along(ws)) {
      key <- new_keys[i]
      b <- slot_blocks[[key]]
      r <- replies[[i]]
      changed <- which(!vapply(seq_along(b), function(j) {
        identical(r$value[[j]], info[[b[j]]])
      }, logical(1)))
      if (length(changed)) {
        f <- source_labels(files)[b[changed[1L]]]
        file_changed(sprintf(paste("block file '%s' changed since the fit first read it,",
                                   "so the blocks of the lost %s cannot be read again"),
                             f, names_lost[1L]), f)
      }
      holder[key] <<- r$token
      holder_pid[key] <<- r$pid
    }
    for (call in journal_calls(journal)) {
      res <- ask(call[[1L]], call[[2L]], NULL, new_keys, targeted = TRUE)
      if (length(res$lost)) give_up(res$lost)
    }
    # one warning per lost worker
    for (w in nodes) {
      mine <- keys[was_node[keys] == w]
      if (!length(mine)) next
      b <- sort(unlist(was_blocks[mine], use.names = FALSE))
      to <- sort(unique(target[orphans %in% b]))
      warn_worker_replaced(
        sprintf(paste(
          "%s was lost (%s); its %s %s %s read again from %s by %s, and the",
          "fit goes on"), names_lost[[mine[1L]]], lost[[as.character(w)]],
          if (length(b) == 1L) "block" else "blocks", paste(b, collapse = ", "),
          if (length(b) == 1L) "is" else "are",
          if (length(b) == 1L) "its file" else "their files",
          paste(vapply(new_keys[slot_node[new_keys] %in% to], holder_name, ""),
                collapse = " and ")),
        worker = names_lost[[mine[1L]]], blocks = b)
    }
    invisible(NULL)
  }

  # the slots' lists, one element per block, as one list in block order
  place <- function(values) {
    out <- vector("list", length(owner))
    for (key in names(values)) out[slot_blocks[[key]]] <- values[[key]]
    out
  }

  # a method of the store: run on every slot, the replies in block order
  forward <- function(name, args) {
    how <- store_methods[[name]]
    if (interrupted && isTRUE(how$nothing)) return(invisible(NULL))
    per_slot <- NULL
    if (!is.null(how$per_block)) {
      per_slot <- function(key) {
        a <- args
        for (j in how$per_block) a[[j]] <- a[[j]][slot_blocks[[key]]]
        a
      }
    }
    values <- run(name, args, per_slot)
    if (isTRUE(how$state)) journal <<- journal_note(journal, name, args)
    if (isTRUE(how$nothing)) invisible(NULL) else place(values)
  }
  nb <- vapply(info, `[[`, integer(1), "nrow")
  store <- forwarding_store(
    list(n = nb, p = info[[1L]]$ncol,
         colnames = data_colnames(lapply(info, `[[`, "colnames"))),
    names(store_methods), forward)
  c(store, list(
    rows = function(index) {
      at <- locate_rows(nb, index)
      b <- at$block
      local <- at$row
      out <- matrix(0, length(index), info[[1L]]$ncol)
      # row numbers within each slot's blocks taken together
      per_slot <- function(key) {
        s <- which(owner[b] == key)
        starts <- c(0, cumsum(nb[slot_blocks[[key]]]))
        list(starts[pos[b[s]]] + local[s])
      }
      values <- run("rows", per_slot = per_slot, blocks = unique(b))
      for (key in names(values)) out[owner[b] == key, ] <- values[[key]]
      out
    },
    d2_pick = function(b, r) {
      values <- run("d2_pick", per_slot = function(key) list(pos[b], r), blocks = b)
      values[[owner[b]]]
    },
    close = close_call,
    workers = function() {
      keys <- names(slot_node)
      list(names = vapply(keys, holder_name, ""), pids = link$pids(),
           nodes = unname(slot_node))
    }
  ))
}


# ---------------------------------------------------------------------------
# Worker side

# Opens a slot of call `req$id`: reads the slot's files (or takes the blocks
# sent) and makes a local store over them. Returns, per block, its rows,
# columns and column names, for the caller's checks, and for a file its
# size and time of change (a file read again for a lost worker must be the
# one read first).
worker_open <- function(req) {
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
    return(Map(function(info, src) c(info, list(stamp = source_stamp(src))),
               store$info, req$files))
  }
  st$slots[[req$slot]] <- local_store(req$blocks, req$threads)
  lapply(req$blocks, block_shape)
}

# What the worker store serves on a worker: opening a slot, and the sizes
# of block files (the costs of assign_blocks()) as this worker sees them.
serve_ops(open = worker_open, sizes = function(req) source_bytes(req$files))
