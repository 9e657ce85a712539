# Stores over block sources: the blocks read once and kept (resident), or
# read again from their sources whenever a pass needs them (streaming).
#
# The streaming store keeps one local store (blocks.R) per block, holding
# all that store's state (labels, distances, ...) but not its data: the
# block is read and swapped in for a call and dropped after it, so a
# process holds one block at a time. Every per-block result is the one the
# local store computes for that block, so the fit is the same, bit for
# bit, as with the blocks resident. A file that changes between reads
# (size or time of change, or a block of other values) stops the fit.

# A store over `srcs` in this process, with `info`: the rows, columns and
# column names of every block, for the caller's checks. The native work
# runs on `threads` threads.
source_store <- function(srcs, threads = 1L) {
  if (isTRUE(srcs[[1L]]$stream)) return(stream_store(srcs, threads))
  blocks <- lapply(srcs, read_source)
  store <- local_store(blocks, threads)
  store$info <- lapply(blocks, block_info)
  labels <- store$labels
  store$write_labels <- function(to) write_block_labels(srcs, labels(), to)
  store
}

# Methods that use no data, only the state the store keeps.
stateful_only <- c("reset", "keep", "labels", "d2_clear", "d2_pick", "close")

stream_store <- function(srcs, threads = 1L) {
  nb <- length(srcs)
  stamps <- vector("list", nb)
  info <- vector("list", nb)
  stores <- vector("list", nb)

  unchanged <- function(b) {
    if (!identical(source_stamp(srcs[[b]]), stamps[[b]])) {
      file_changed(sprintf("block file '%s' changed while the fit was reading it",
                           srcs[[b]]$label), srcs[[b]]$label)
    }
  }
  read <- function(b) {
    unchanged(b)
    x <- read_source(srcs[[b]])
    unchanged(b)
    if (!identical(block_info(x), info[[b]])) {
      file_changed(sprintf("block file '%s' changed while the fit was reading it",
                           srcs[[b]]$label), srcs[[b]]$label)
    }
    x
  }
  named <- logical(nb)
  for (b in seq_len(nb)) {
    stamps[b] <- list(source_stamp(srcs[[b]]))
    x <- read_source(srcs[[b]])
    info[[b]] <- block_info(x)
    named[b] <- !is.null(rownames(x))
    unchanged(b)
    stores[[b]] <- local_store(list(x), threads)
    stores[[b]]$set_data(NULL)
    x <- NULL
  }

  # `method` on every block in order, each block's data in only for its call
  each <- function(method, args) {
    # the arguments first: one may be a promise that itself reads blocks
    # (the centers of a start, drawn when first used)
    force(args)
    data <- !method %in% stateful_only
    lapply(seq_len(nb), function(b) {
      if (data) {
        stores[[b]]$set_data(list(read(b)))
        on.exit(stores[[b]]$set_data(NULL))
      }
      do.call(stores[[b]][[method]], args)
    })
  }
  method <- function(name) {
    force(name)
    function(...) join_blocks(each(name, list(...)))
  }

  self <- list(n = vapply(info, `[[`, integer(1), "nrow"), p = info[[1L]]$ncol,
               colnames = data_colnames(lapply(info, `[[`, "colnames")),
               info = info)
  for (m in names(stores[[1L]])) {
    if (is.function(stores[[1L]][[m]]) && m != "set_data") self[[m]] <- method(m)
  }
  # no block read for row names no block has
  self$block_rownames <- function() {
    if (any(named)) join_blocks(each("block_rownames", list())) else vector("list", nb)
  }
  self$write_labels <- function(to) write_block_labels(srcs, self$labels(), to)
  # the methods that name a block or rows over all blocks
  self$d2_pick <- function(b, r) {
    force(r)
    stores[[b]]$d2_pick(1L, r)
  }
  self$oversample <- function(seeds, scale) {
    force(seeds)
    force(scale)
    join_blocks(lapply(seq_len(nb), function(b) {
      stores[[b]]$set_data(list(read(b)))
      on.exit(stores[[b]]$set_data(NULL))
      stores[[b]]$oversample(seeds[b], scale)
    }))
  }
  self$rows <- function(index) {
    force(index)
    ends <- cumsum(self$n)
    blk <- findInterval(index - 1, ends) + 1L
    local <- index - c(0, ends)[blk]
    out <- matrix(0, length(index), self$p)
    for (b in unique(blk)) {
      sel <- which(blk == b)
      stores[[b]]$set_data(list(read(b)))
      out[sel, ] <- stores[[b]]$rows(local[sel])
      stores[[b]]$set_data(NULL)
    }
    out
  }
  self
}

# The replies of one-block stores (each a list of one element, or nothing)
# as one list in block order.
join_blocks <- function(res) {
  if (is.null(res[[1L]])) return(invisible(NULL))
  do.call(c, res)
}
