# Blocks resident on R worker processes.
#
# The worker store answers the calls of the local store (store_local.R), but its
# blocks live on worker processes: each holds, under a per-call id, a local
# store for every share of blocks ("slot") it was given, for the whole fit.
# The caller sends only small arguments (centers, seeds, row numbers) and
# places the per-block replies at their block numbers, so the driver sees
# exactly what the local store would give it for the same blocks, whatever
# the number of workers. The requests travel over a link (link.R).
#
# One word per thing: a "worker" is a worker of the link, by its number; a
# "slot" is a share of blocks opened on a worker, by its key; the
# "process" serving a slot is known by its token (a caller's cluster may
# serve a worker from several). The caller keeps them in a slot table
# (slot_table()), which the functions below read and update: opening the
# slots, asking them to run a method, moving the blocks of a lost worker,
# closing the call.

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
  tab <- slot_table(link, files, get_block, threads)
  if (!is.null(files)) {
    # costs by bytes on disk, as the first worker sees the files
    sizes <- check_replies(tab, link$round(1L, function(w) slot_request(tab, "sizes", files = files)), 1L)
    costs <- sizes[[1L]]$value
    if (anyNA(costs)) {
      .stop(sprintf("block file '%s' does not exist on %s",
                    source_labels(files)[which(is.na(costs))[1L]], link$name(1L)))
    }
  } else {
    costs <- n
  }
  tab$costs <- costs
  share_blocks(tab, assign_blocks(costs, link$size))
  open_slots(tab)
  nb <- vapply(tab$info, `[[`, integer(1), "nrow")
  store <- forwarding_store(
    list(n = nb, p = tab$info[[1L]]$ncol,
         colnames = data_colnames(lapply(tab$info, `[[`, "colnames"))),
    names(store_methods), function(name, args) forward_method(tab, name, args))
  c(store, list(
    rows = function(index) slot_rows(tab, nb, index),
    d2_pick = function(b, r) {
      values <- run_slots(tab, "d2_pick", per_slot = function(key) list(tab$pos[b], r),
                          blocks = b)
      values[[tab$slot[b]]]
    },
    close = function() close_call(tab),
    workers = function() {
      keys <- names(tab$worker)
      list(names = vapply(keys, slot_name, "", tab = tab), pids = link$pids(),
           workers = unname(tab$worker))
    }
  ))
}

# The table of a call's slots: which worker of the link serves each slot
# (`worker`, by slot key), its blocks (`blocks`), and the process found
# serving it (`token`, `pid`); per block, its slot (`slot`) and its place
# there (`pos`), and what the worker said of it when it opened (`info`).
# Beside them the call's id, the number of its last request (`seq`), the
# journal of its state and whether an interrupt came during a request. A
# slot keeps its blocks and moves only as a whole, to new slots.
slot_table <- function(link, files, get_block, threads) {
  tab <- new.env(parent = emptyenv())
  tab$link <- link
  tab$id <- new_call_id()
  tab$version <- unname(getNamespaceVersion("blockmeans"))
  tab$seq <- 0L
  tab$files <- files
  tab$get_block <- get_block
  tab$threads <- threads
  tab$movable <- !is.null(files) && link$pinned
  tab$token <- character(0)
  tab$pid <- integer(0)
  tab$journal <- list()
  tab$moved <- 0L
  tab$interrupted <- FALSE
  tab
}

# The first slots: worker w's share of blocks (`shares[[w]]`), keyed "w".
share_blocks <- function(tab, shares) {
  tab$used <- which(lengths(shares) > 0L)
  tab$shares <- shares
  tab$worker <- stats::setNames(tab$used, as.character(tab$used))
  tab$blocks <- stats::setNames(shares[tab$used], as.character(tab$used))
  tab$slot <- character(0)
  tab$pos <- integer(0)
  index_slots(tab)
}

index_slots <- function(tab) {
  for (key in names(tab$blocks)) {
    tab$slot[tab$blocks[[key]]] <- key
    tab$pos[tab$blocks[[key]]] <- seq_along(tab$blocks[[key]])
  }
}

# The workers serving the slots `keys` (all by default).
slot_workers <- function(tab, keys = names(tab$worker)) {
  sort(unique(unname(tab$worker[keys])))
}

# The workers a request to every slot goes to: those serving slots, or on
# a cluster served by any process, all.
asked_workers <- function(tab) {
  if (tab$link$pinned) slot_workers(tab) else seq_len(tab$link$size)
}

# The worker serving slot `key`, for messages (with the pid of the process
# serving it, on a cluster of the caller's).
slot_name <- function(tab, key) {
  name <- tab$link$name(tab$worker[[key]])
  if (tab$link$owned) name else sprintf("%s, pid %d", name, tab$pid[[key]])
}

slot_request <- function(tab, op, ...) {
  list(op = op, id = tab$id, seq = tab$seq, ...)
}

# An interrupt during a request ends the fit: what runs after it is
# clean-up (on.exit), which must neither wait on a worker that has not
# answered nor replace the interrupt with an error of its own. So from
# then on the calls that return nothing (d2_clear(), reset(), keep():
# state of a fit that is over) and the closing of the call ask nothing
# of the workers. Workers that blockmeans started are ended with the
# link; a caller's cluster is put in step, and the call closed on it,
# when it is next used.
noting <- function(tab, expr) {
  withCallingHandlers(expr, interrupt = function(e) tab$interrupted <- TRUE)
}

# Errors of the workers' replies name the worker (`ws`: the workers that
# sent `replies`); the first one stops.
check_replies <- function(tab, replies, ws) {
  link <- tab$link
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

# Closes the call on its workers (those still answering); on a cluster
# served by any process, until every process serving a slot has answered.
close_call <- function(tab) {
  if (tab$interrupted) return(invisible(NULL))
  link <- tab$link
  ws <- link$live(asked_workers(tab))
  left <- unique(tab$token)
  for (attempt in 1:5) {
    replies <- tryCatch(link$round(ws, function(w) slot_request(tab, "close", ids = tab$id)),
                        error = function(e) NULL)
    if (is.null(replies)) return(invisible(NULL))
    left <- setdiff(left, unlist(lapply(replies, `[[`, "token")))
    if (!length(left) || link$pinned) break
  }
  link$closed(tab$id)
  invisible(NULL)
}

# The request that opens slot `key` over the block files `blocks`, or
# worker w's first slot over its in-memory share.
open_files <- function(tab, key, blocks) {
  slot_request(tab, "open", version = tab$version, slot = key,
               files = tab$files[blocks], threads = tab$threads)
}
open_blocks <- function(tab, w) {
  slot_request(tab, "open", version = tab$version, slot = as.character(w),
               blocks = lapply(tab$shares[[w]], tab$get_block), threads = tab$threads)
}

# Opens the first slots on their workers and notes the process serving
# each and what it says of every block. A failure closes the call.
open_slots <- function(tab) {
  link <- tab$link
  files <- tab$files
  used <- tab$used
  # forks of this process take their share of in-memory blocks from the
  # memory they inherit: nothing is shipped
  inherited <- is.null(files) && is.function(link$start) &&
    link$start(function(w) if (w %in% used) open_blocks(tab, w))
  link$opened(tab$id)
  opened <- FALSE
  on.exit(if (!opened) close_call(tab))
  open_req <- function(w) {
    if (!w %in% used) return(slot_request(tab, "ping"))
    if (inherited) return(slot_request(tab, "open", inherited = TRUE))
    if (is.null(files)) {
      open_blocks(tab, w)
    } else {
      open_files(tab, as.character(w), tab$shares[[w]])
    }
  }
  ws <- if (link$pinned) used else seq_len(link$size)
  if (!link$owned) {
    check_replies(tab, noting(tab, link$round(ws, function(w) slot_request(tab, "guard"))), ws)
  }
  replies <- check_replies(tab, noting(tab, link$round(
    ws, open_req, stream = is.null(files) && !inherited)), ws)
  info <- vector("list", length(tab$slot))
  for (i in seq_along(ws)) {
    r <- replies[[i]]
    if (!ws[i] %in% used) next
    key <- as.character(ws[i])
    tab$token[key] <- r$token
    tab$pid[key] <- r$pid
    info[tab$shares[[ws[i]]]] <- r$value
  }
  if (!is.null(files)) check_file_columns(info, source_labels(files))
  tab$info <- info
  opened <- TRUE
  invisible(NULL)
}

# One request for `method` to the slots `want`: with `targeted`, only
# those slots run it, each with its own arguments (`per_slot(key)`, else
# `args`); otherwise every slot of the workers asked does, with
# `per_slot`'s arguments when given. Returns the values by slot and the
# workers found lost (named by worker: why).
ask_slots <- function(tab, method, args, per_slot, want, targeted) {
  link <- tab$link
  tab$seq <- tab$seq + 1L
  seq <- tab$seq
  slot_args <- if (targeted || !is.null(per_slot)) {
    lapply(stats::setNames(want, want), function(key) {
      if (is.null(per_slot)) args else per_slot(key)
    })
  }
  got <- list()
  nobody <- list()
  lost <- list()
  req <- slot_request(tab, "run", method = method, args = if (is.null(slot_args)) args,
                      slot_args = slot_args)
  ws <- if (!link$pinned) seq_len(link$size) else
    if (length(want) == length(tab$worker)) slot_workers(tab) else slot_workers(tab, want)
  # workers served by any process: ask again for slots not answered, as
  # long as some process was asked twice
  for (attempt in 1:5) {
    replies <- link$round(ws, function(w) req, survive = tab$movable)
    again <- FALSE
    for (i in seq_along(replies)) {
      r <- replies[[i]]
      if (is.list(r) && identical(r$kind, "lost")) {
        lost[[as.character(ws[i])]] <- r$why
        next
      }
      check_replies(tab, list(r), ws[i])
      if (!identical(r$id, tab$id) || !identical(r$seq, seq)) {
        worker_lost(sprintf("%s answered another request: its replies are out of step",
                            link$name(ws[i])))
      }
      if (r$kind == "dup") again <- TRUE
      if (r$kind == "none") nobody[[as.character(ws[i])]] <- r
      if (r$kind == "none") next
      keys <- names(r$value)
      if (targeted) keys <- keys[keys %in% want]
      for (key in keys) {
        if (!identical(tab$token[[key]], r$token)) {
          worker_lost(sprintf("%s: a process that does not hold its blocks answered for them",
                              slot_name(tab, key)))
        }
        got[key] <- list(r$value[[key]])
      }
    }
    missing <- want[!want %in% names(got)]
    if (!length(missing) || link$pinned || !again) break
  }
  if (length(lost)) missing <- missing[!tab$worker[missing] %in% as.integer(names(lost))]
  if (length(missing)) {
    key <- missing[1L]
    r <- nobody[[as.character(tab$worker[[key]])]]
    worker_lost(sprintf(paste(
      "%s holds blocks of this call, but %s; the blocks it held are lost,",
      "so the fit cannot go on"), slot_name(tab, key),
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
run_slots <- function(tab, method, args = list(), per_slot = NULL, blocks = NULL) {
  noting(tab, {
    slots_of <- function() if (is.null(blocks)) names(tab$worker) else unique(tab$slot[blocks])
    res <- ask_slots(tab, method, args, per_slot, slots_of(), targeted = FALSE)
    got <- res$got
    while (length(res$lost)) {
      move_blocks(tab, res$lost)
      got <- got[names(got) %in% names(tab$worker)]
      want <- slots_of()
      want <- want[!want %in% names(got)]
      if (!length(want)) break
      res <- ask_slots(tab, method, args, per_slot, want, targeted = TRUE)
      got <- c(got, res$got)
    }
    got
  })
}

# The blocks of the lost workers (`lost`: why, by worker) go to the other
# live workers, the heaviest first, each to the one holding the least so
# far (ties: the lower worker); they read them again from the files into
# new slots, which the journal brings to the state the lost ones had. A
# worker lost while this is under way ends the fit.
move_blocks <- function(tab, lost) {
  link <- tab$link
  gone_workers <- as.integer(names(lost))
  keys <- names(tab$worker)[tab$worker %in% gone_workers]
  if (!length(keys)) return(invisible(NULL))
  if (!tab$movable) {
    worker_lost(lost_message(slot_name(tab, keys[1L]),
                             lost[[as.character(tab$worker[[keys[1L]]])]]))
  }
  survivors <- setdiff(link$live(seq_len(link$size)), gone_workers)
  names_lost <- vapply(keys, slot_name, "", tab = tab)
  if (!length(survivors)) {
    worker_lost(sprintf("%s stopped responding (%s) and no other worker is left to read its blocks",
                        names_lost[1L], lost[[1L]]))
  }
  orphans <- sort(unlist(tab$blocks[keys], use.names = FALSE))
  load <- vapply(survivors, function(w) {
    sum(tab$costs[unlist(tab$blocks[tab$worker == w])])
  }, numeric(1))
  target <- integer(length(orphans))
  shares <- assign_blocks(tab$costs[orphans], length(survivors), load)
  for (i in seq_along(survivors)) target[shares[[i]]] <- survivors[i]
  was_worker <- tab$worker
  was_blocks <- tab$blocks
  tab$worker <- tab$worker[!names(tab$worker) %in% keys]
  tab$blocks[keys] <- NULL
  new_keys <- character(0)
  for (w in sort(unique(target))) {
    tab$moved <- tab$moved + 1L
    key <- sprintf("%d.%d", w, tab$moved)
    tab$worker[key] <- w
    tab$blocks[[key]] <- orphans[target == w]
    new_keys <- c(new_keys, key)
  }
  index_slots(tab)
  give_up <- function(r) {
    worker_lost(sprintf("%s stopped responding (%s) while the blocks of %s were read again",
                        link$name(as.integer(names(r))[1L]), r[[1L]], names_lost[1L]))
  }
  ws <- unname(tab$worker[new_keys])
  replies <- link$round(ws, function(w) {
    key <- new_keys[tab$worker[new_keys] == w]
    open_files(tab, key, tab$blocks[[key]])
  }, survive = TRUE)
  gone <- vapply(replies, function(r) identical(r$kind, "lost"), logical(1))
  if (any(gone)) {
    give_up(stats::setNames(lapply(replies[gone], `[[`, "why"), ws[gone]))
  }
  check_replies(tab, replies, ws)
  for (i in seq_along(ws)) {
    key <- new_keys[i]
    b <- tab$blocks[[key]]
    r <- replies[[i]]
    changed <- which(!vapply(seq_along(b), function(j) {
      identical(r$value[[j]], tab$info[[b[j]]])
    }, logical(1)))
    if (length(changed)) {
      f <- source_labels(tab$files)[b[changed[1L]]]
      file_changed(sprintf(paste("block file '%s' changed since the fit first read it,",
                                 "so the blocks of the lost %s cannot be read again"),
                           f, names_lost[1L]), f)
    }
    tab$token[key] <- r$token
    tab$pid[key] <- r$pid
  }
  for (call in journal_calls(tab$journal)) {
    res <- ask_slots(tab, call[[1L]], call[[2L]], NULL, new_keys, targeted = TRUE)
    if (length(res$lost)) give_up(res$lost)
  }
  # one warning per lost worker
  for (w in gone_workers) {
    mine <- keys[was_worker[keys] == w]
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
        paste(vapply(new_keys[tab$worker[new_keys] %in% to], slot_name, "", tab = tab),
              collapse = " and ")),
      worker = names_lost[[mine[1L]]], blocks = b)
  }
  invisible(NULL)
}

# The slots' lists, one element per block, as one list in block order.
place_values <- function(tab, values) {
  out <- vector("list", length(tab$slot))
  for (key in names(values)) out[tab$blocks[[key]]] <- values[[key]]
  out
}

# A method of the store (store_methods): run on every slot, the replies in
# block order.
forward_method <- function(tab, name, args) {
  how <- store_methods[[name]]
  if (tab$interrupted && isTRUE(how$nothing)) return(invisible(NULL))
  per_slot <- NULL
  if (!is.null(how$per_block)) {
    per_slot <- function(key) {
      a <- args
      for (j in how$per_block) a[[j]] <- a[[j]][tab$blocks[[key]]]
      a
    }
  }
  values <- run_slots(tab, name, args, per_slot)
  if (isTRUE(how$state)) tab$journal <- journal_note(tab$journal, name, args)
  if (isTRUE(how$nothing)) invisible(NULL) else place_values(tab, values)
}

# Rows by their numbers over all blocks (blocks of `nb` rows), each slot
# asked for its rows, numbered over its blocks taken together.
slot_rows <- function(tab, nb, index) {
  at <- locate_rows(nb, index)
  b <- at$block
  local <- at$row
  out <- matrix(0, length(index), tab$info[[1L]]$ncol)
  per_slot <- function(key) {
    s <- which(tab$slot[b] == key)
    starts <- c(0, cumsum(nb[tab$blocks[[key]]]))
    list(starts[tab$pos[b[s]]] + local[s])
  }
  values <- run_slots(tab, "rows", per_slot = per_slot, blocks = unique(b))
  for (key in names(values)) out[tab$slot[b] == key, ] <- values[[key]]
  out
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
