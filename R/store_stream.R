# Stores over block sources: the blocks read once and kept (resident), or
# streamed from disk in every pass (resident = FALSE).
#
# The streaming store keeps one local store (store_local.R) per block, holding
# all that store's state (labels, distances, ...) but not its data: the
# block is swapped in for a call and dropped after it. The first pass
# parses and checks every block once and writes it, with its row norms, as
# column-major doubles to a spill file (src/spill.cpp); every later pass
# reads the spill natively, the next block on a thread of its own while
# the current one is computed. A file-backed big.matrix of doubles is read
# in place, with no spill. A process holds two blocks (the current and the
# next) besides each block's per-row state. Every per-block result is the
# one the local store computes for that block, so the fit is the same, bit
# for bit, as with the blocks resident. A file that changes between reads
# (size or time of change), a spill whose bytes change, or a block read in
# place whose bytes differ from its first read's (a check value taken on
# the reading threads) stops the fit.

# A store over `srcs` in this process, with `info`: the rows, columns and
# column names of every block, for the caller's checks. The native work
# runs on `threads` threads. A streamed store spills to a directory of its
# own in the sources' `spill` (NULL: the session's temporary directory, in
# each process its own); `trace` >= 1 shows the parsing pass as a bar.
source_store <- function(srcs, threads = 1L, trace = 0L) {
  if (isTRUE(srcs[[1L]]$stream)) {
    return(stream_store(srcs, threads, srcs[[1L]]$spill, trace))
  }
  blocks <- lapply(lapply(srcs, read_source), split_weights)
  w <- lapply(blocks, `[[`, "w")
  blocks <- lapply(blocks, `[[`, "x")
  store <- local_store(blocks, threads)
  store$info <- lapply(blocks, block_info)
  # weights from a column of the files: the store's, and said in its info
  if (!is.null(srcs[[1L]]$weights)) {
    store$set_weights(w, FALSE)
    store$info <- lapply(store$info, function(i) c(i, list(weighted = TRUE)))
  }
  kept <- store$kept_labels
  store$write_labels <- function(to) write_block_labels(srcs, kept(), to)
  store
}

# Methods that use no data, only the state the store keeps.
stateful_only <- c("reset", "keep", "kept_labels", "d2_clear", "d2_pick", "close",
                   "weight_totals")

# `spill`: NULL, or the name of a directory (where it lives is checked by
# the process that writes there).
check_spill <- function(spill, resident) {
  if (is.null(spill)) return(NULL)
  if (!is.character(spill) || length(spill) != 1L || is.na(spill) || !nzchar(spill)) {
    .stop("'spill' must be NULL or the path of a directory")
  }
  if (!isFALSE(resident)) {
    .stop("'spill' holds the blocks of a streamed fit: give it with 'resident = FALSE'")
  }
  spill
}

stop_changed <- function(label) {
  file_changed(sprintf("block file '%s' changed while the fit was reading it", label), label)
}

# A file-backed big.matrix of doubles in one file: its rows are read from
# the backing file in place. Returns the byte offsets and lengths (in
# doubles) of the block's column runs, or NULL for any other source.
in_place_runs <- function(src) {
  if (src$kind != "bigmatrix" || is.null(src$backing)) return(NULL)
  d <- if (is.null(src$path)) src$desc else read_descriptor(src$path)
  if (!identical(d$sharedType, "FileBacked") || isTRUE(d$separated) ||
      !identical(d$type, "double")) {
    return(NULL)
  }
  r <- src$rows
  if (d$nrow < r[2L]) {
    .stop(sprintf("'%s' has %d rows, fewer than when the fit began",
                  src$label, as.integer(d$nrow)))
  }
  total <- as.double(d$totalRows)
  first <- (d$colOffset[1L] + seq_len(as.integer(d$ncol)) - 1) * total +
    d$rowOffset[1L] + r[1L] - 1
  list(offsets = first * 8, lengths = rep(as.double(r[2L] - r[1L] + 1), length(first)),
       colnames = d$colNames)
}

# The finiteness check of as_block() on a block read in place (a buffer,
# without its column names: only the error copies it to name the column).
check_in_place <- function(x, colnames, label) {
  if (all(is.finite(colSums(x)))) return(invisible())
  dimnames(x) <- list(NULL, colnames)
  check_finite(x, label)
}

# The bar of the parsing pass, over blocks and bytes (in an interactive
# session with cli, see use_bar()), or NULL.
parse_progress <- function(trace, srcs, .envir = parent.frame()) {
  if (trace < 1L || !use_bar()) return(NULL)
  bytes <- source_bytes(srcs)
  bytes[is.na(bytes)] <- 0
  done <- cumsum(bytes)
  nb <- length(srcs)
  mb <- function(b) format(structure(b, class = "object_size"), units = "auto")
  id <- cli::cli_progress_bar("reading", total = nb, format = bar_format,
                              status = "", .envir = .envir)
  function(b) {
    status <- fit_status("reading", c(
      sprintf("block %d/%d, %s of %s", b, nb, mb(done[b]), mb(done[nb])),
      sprintf("block %d/%d", b, nb)))
    cli::cli_progress_update(set = b, status = status, id = id, .envir = .envir)
  }
}

spill_free <- function(dir) .Call("spill_free_bytes", dir, PACKAGE = "blockmeans")

stream_store <- function(srcs, threads = 1L, spill = NULL, trace = 0L) {
  nb <- length(srcs)
  stamps <- vector("list", nb)
  info <- vector("list", nb)
  stores <- vector("list", nb)
  # the row names of blocks that have them, kept here
  row_names <- vector("list", nb)
  # where each block is read from: a reader handle, the runs of doubles of
  # its data, where its norms are (-1: computed, the block read in place)
  # and its check value
  where <- vector("list", nb)
  readers <- list()
  dir <- NULL
  spill_file <- NULL
  spill_handle <- NULL
  # the two buffers (the block computed on and the block read ahead) and
  # the block being read ahead into buffer `ahead_buffer` (0: none)
  buffers <- list(NULL, NULL)
  ahead <- 0L
  ahead_buffer <- 1L
  closed <- FALSE

  unchanged <- function(b) {
    if (!identical(source_stamp(srcs[[b]]), stamps[[b]])) stop_changed(srcs[[b]]$label)
  }
  cleanup <- function() {
    if (closed) return(invisible(NULL))
    closed <<- TRUE
    for (h in c(readers, list(spill_handle))) {
      if (!is.null(h)) .Call("reader_close", h, PACKAGE = "blockmeans")
    }
    buffers <<- list(NULL, NULL)
    if (!is.null(dir)) unlink(dir, recursive = TRUE, force = TRUE)
    invisible(NULL)
  }
  make_spill <- function() {
    root <- if (is.null(spill)) tempdir() else spill
    if (!dir.exists(root)) {
      .stop(sprintf("'spill': the directory '%s' does not exist", root))
    }
    d <- tempfile("blockmeans-spill-", tmpdir = root)
    if (!dir.create(d, showWarnings = FALSE, mode = "0700")) {
      .stop(sprintf("'spill': cannot create a directory in '%s'", root))
    }
    dir <<- d
    spill_file <<- file.path(d, "blocks")
    spill_handle <<- .Call("spill_create", spill_file, PACKAGE = "blockmeans")
  }
  write_spill <- function(b, x, norms) {
    if (is.null(dir)) make_spill()
    need <- 8 * (as.double(length(x)) + length(norms))
    free <- spill_free(dir)
    if (!is.na(free) && free < need) {
      .stop(sprintf(paste("'spill': the directory '%s' has %s free, too little",
                          "for block '%s' (%s); give 'spill' a directory with",
                          "more room"),
                    if (is.null(spill)) tempdir() else spill,
                    format(structure(free, class = "object_size"), units = "auto"),
                    srcs[[b]]$label,
                    format(structure(need, class = "object_size"), units = "auto")))
    }
    at <- .Call("spill_append", spill_handle, x, norms, PACKAGE = "blockmeans")
    list(handle = spill_handle, offsets = at$offset, lengths = as.double(length(x)),
         norms_at = at$offset + 8 * as.double(length(x)), check = at$check)
  }
  reader_for <- function(path) {
    if (is.null(readers[[path]])) {
      readers[[path]] <<- .Call("file_reader", path, PACKAGE = "blockmeans")
    }
    readers[[path]]
  }

  # reads block b into buffer `buffer`, kept for the next block of the same
  # shape and names (the block's names, as read from its file)
  start <- function(b, buffer) {
    n <- info[[b]]$nrow
    dn <- if (!is.null(row_names[[b]]) || !is.null(info[[b]]$colnames)) {
      list(row_names[[b]], info[[b]]$colnames)
    }
    s <- buffers[[buffer]]
    if (is.null(s) || nrow(s$x) != n || !identical(dimnames(s$x), dn)) {
      s <- list(x = matrix(0, n, info[[b]]$ncol, dimnames = dn), norms = numeric(n))
      buffers[[buffer]] <<- s
    }
    w <- where[[b]]
    .Call("reader_start", w$handle, s$x, s$norms, w$offsets, w$lengths,
          as.double(w$norms_at), w$check, as.integer(threads), PACKAGE = "blockmeans")
    ahead <<- b
    ahead_buffer <<- buffer
  }
  finish <- function() {
    b <- ahead
    ahead <<- 0L
    problem <- .Call("reader_wait", where[[b]]$handle, PACKAGE = "blockmeans")
    if (identical(problem, "changed")) {
      if (where[[b]]$norms_at < 0) stop_changed(srcs[[b]]$label)
      .stop(sprintf("the copy of block file '%s' in '%s' changed while the fit was reading it",
                    srcs[[b]]$label, spill_file))
    }
    if (nzchar(problem)) {
      .stop(sprintf("cannot read block file '%s': %s", srcs[[b]]$label, problem))
    }
    unchanged(b)
    buffers[[ahead_buffer]]
  }
  # the parsing pass: every block read, checked and written once
  ok <- FALSE
  on.exit(if (!ok) cleanup())
  progress <- parse_progress(trace, srcs)
  for (b in seq_len(nb)) {
    stamps[b] <- list(source_stamp(srcs[[b]]))
    runs <- in_place_runs(srcs[[b]])
    wb <- NULL
    if (!is.null(runs) && !is.null(srcs[[b]]$weights)) {
      .stop(paste("'weights' names a column, which a big.matrix streamed in place",
                  "cannot give; give the weights as a vector"))
    }
    if (!is.null(runs)) {
      # read natively, as in every later pass, and checked here; the check
      # value of its bytes (NA: taken now) is compared at every later read,
      # and by a worker that reads the block again for a lost one
      where[[b]] <- c(list(handle = reader_for(srcs[[b]]$backing)), runs,
                      list(norms_at = -1, check = NA_character_))
      info[[b]] <- list(nrow = as.integer(runs$lengths[1L]), ncol = length(runs$lengths),
                        colnames = runs$colnames)
      start(b, 1L)
      x <- finish()$x
      where[[b]]$check <- .Call("reader_check", where[[b]]$handle, PACKAGE = "blockmeans")
      info[[b]]$checksum <- where[[b]]$check
      check_in_place(x, runs$colnames, srcs[[b]]$label)
    } else {
      x <- split_weights(read_source(srcs[[b]]))
      wb <- x$w
      x <- x$x
      info[[b]] <- block_info(x)
      if (!is.null(wb)) info[[b]]$weighted <- TRUE
      if (!is.null(rownames(x))) row_names[b] <- list(rownames(x))
      unchanged(b)
      norms <- .driver_norms(x, threads)
      where[[b]] <- write_spill(b, x, norms)
      norms <- NULL
    }
    stores[[b]] <- local_store(list(x), threads)
    if (!is.null(wb)) stores[[b]]$set_weights(list(wb), FALSE)
    stores[[b]]$set_data(NULL)
    x <- NULL
    if (!is.null(progress)) progress(b)
  }
  ok <- TRUE
  # the spill goes when the store is closed, or else when it is collected
  # or R ends
  reg.finalizer(environment(), function(e) cleanup(), onexit = TRUE)

  cancel_ahead <- function() {
    if (ahead > 0L) .Call("reader_cancel", where[[ahead]]$handle, PACKAGE = "blockmeans")
    ahead <<- 0L
  }
  # block b in memory (the one read ahead, or read now), and the next block
  # in order read ahead into the other buffer while b is used
  fetch <- function(b) {
    if (closed) .stop("the streamed blocks are closed")
    if (ahead != b) {
      cancel_ahead()
      unchanged(b)
      start(b, ahead_buffer)
    }
    buffer <- ahead_buffer
    s <- finish()
    nxt <- b %% nb + 1L
    unchanged(nxt)
    start(nxt, 3L - buffer)
    s
  }
  use <- function(b) {
    s <- fetch(b)
    stores[[b]]$set_data(list(s$x), list(s$norms))
  }

  # `method` on every block in order, each block's data in only for its call
  each <- function(method, args) {
    # the arguments first: one may be a promise that itself reads blocks
    # (the centers of a start, drawn when first used)
    force(args)
    data <- !method %in% stateful_only
    lapply(seq_len(nb), function(b) {
      if (data) {
        use(b)
        on.exit(stores[[b]]$set_data(NULL))
      }
      do.call(stores[[b]][[method]], args)
    })
  }
  # (pass_combined() combines its blocks, totss_start() reads them after
  # the call and kmeanspp() needs all at once: the driver does those here;
  # d2_add_ahead() takes one seed per block, which a store of one block
  # cannot)
  methods <- names(stores[[1L]])[vapply(stores[[1L]], is.function, logical(1))]
  methods <- setdiff(methods, c("set_data", "pass_combined", "totss_start", "kmeanspp",
                                "d2_add_ahead"))
  self <- forwarding_store(
    list(n = vapply(info, `[[`, integer(1), "nrow"), p = info[[1L]]$ncol,
         colnames = data_colnames(lapply(info, `[[`, "colnames")), info = info),
    methods, function(name, args) join_blocks(each(name, args)))
  self$block_rownames <- function() row_names
  self$write_labels <- function(to) write_block_labels(srcs, self$kept_labels(), to)
  # the methods that name a block or rows over all blocks
  self$d2_pick <- function(b, r) {
    force(r)
    stores[[b]]$d2_pick(1L, r)
  }
  self$oversample <- function(seeds, scale) {
    force(seeds)
    force(scale)
    join_blocks(lapply(seq_len(nb), function(b) {
      use(b)
      on.exit(stores[[b]]$set_data(NULL))
      stores[[b]]$oversample(seeds[b], scale)
    }))
  }
  self$rows <- function(index) {
    force(index)
    at <- locate_rows(self$n, index)
    blk <- at$block
    local <- at$row
    out <- matrix(0, length(index), self$p)
    for (b in unique(blk)) {
      sel <- which(blk == b)
      use(b)
      out[sel, ] <- stores[[b]]$rows(local[sel])
      stores[[b]]$set_data(NULL)
    }
    out
  }
  # row weights: each block's with its store (they stay when its data goes);
  # from a column of the files, set above
  uniform <- if (!is.null(srcs[[1L]]$weights)) FALSE
  self$set_weights <- function(weights, uniform_weights = FALSE) {
    for (b in seq_len(nb)) stores[[b]]$set_weights(weights[b], uniform_weights)
    uniform <<- uniform_weights
    invisible(NULL)
  }
  self$weighted <- function() !is.null(uniform)
  self$uniform <- function() is.null(uniform) || uniform
  self$weight_pick <- function(b, r) {
    force(r)
    stores[[b]]$weight_pick(1L, r)
  }
  self$close <- function() cleanup()
  self$spill_dir <- function() dir
  self
}

# The replies of one-block stores (each a list of one element, or nothing)
# as one list in block order.
join_blocks <- function(res) {
  if (is.null(res[[1L]])) return(invisible(NULL))
  do.call(c, res)
}
