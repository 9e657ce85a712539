# The entry path: the data, wherever it is, as a block store in this
# process (store_local.R, store_stream.R) or on workers (store_workers.R).

# Runs `fun(store)` on the store for `x`, in this process or on `workers`
# (with `threads` threads per process, see resolve_threads()), and closes
# the store and the workers started for it at the end, also on error or
# interrupt. `weights_column`: the column of data in files that holds the
# rows' weights (not clustered), or NULL.
with_store <- function(x, fun, workers = NULL, block_rows = NULL,
                       columns = NULL, resident = TRUE, strict = TRUE,
                       arg = "x", threads = NULL, spill = NULL, trace = 0L,
                       weights_column = NULL) {
  threads <- resolve_threads(threads, workers)
  spill <- check_spill(spill, resident)
  link <- open_workers(workers)
  on.exit(close_workers(link))
  store <- make_store(x, link, block_rows, columns, resident, strict, arg,
                      threads, spill, trace, weights_column)
  on.exit(store$close(), add = TRUE, after = FALSE)
  fun(store)
}

# The data as a store: in this process when `link` is NULL, else on the
# link's workers. `x` is a matrix, a data frame, a list of them, or data in
# files (sources.R: paths, block_files(), a big.matrix). `columns` picks
# columns by name (`strict = FALSE`: only from data that has names);
# `resident = FALSE` streams file blocks in every pass, from a spill in the
# directory `spill` (store_stream.R). The native work runs on `threads` threads in
# each process; `trace` >= 1 shows the parsing pass of a stream here.
make_store <- function(x, link, block_rows = NULL, columns = NULL,
                       resident = TRUE, strict = TRUE, arg = "x",
                       threads = 1L, spill = NULL, trace = 0L,
                       weights_column = NULL) {
  x <- data_matrix(x, arg)
  if (!isTRUE(resident) && !isFALSE(resident)) {
    .stop("'resident' must be TRUE or FALSE")
  }
  if (is_source_input(x)) {
    srcs <- as_sources(x, block_rows, columns, strict, stream = !resident)
    # the weights' column goes with the sources: each block's reader takes
    # it apart (read_source())
    if (!is.null(weights_column)) {
      if (weights_column %in% columns) {
        .stop(sprintf("'weights' names column '%s', which 'columns' clusters",
                      weights_column))
      }
      srcs <- lapply(srcs, function(s) c(s, list(weights = weights_column)))
    }
    # the spill's directory goes with the sources, to workers too
    if (!resident) srcs <- lapply(srcs, function(s) c(s, list(spill = spill)))
    if (is.null(link)) {
      store <- source_store(srcs, threads, trace)
      on.exit(store$close())
      check_file_columns(store$info, source_labels(srcs))
      on.exit()
      return(store)
    }
    return(worker_store(link, files = srcs, threads = threads))
  }
  if (!resident) {
    .stop(paste("'resident = FALSE' reads blocks from their files in every",
                "pass; 'x' is already in memory"))
  }
  x <- select_in_memory(x, columns, strict, arg)
  if (is.null(link)) {
    return(local_store(as_blocks(x, block_rows, arg, check = FALSE), threads))
  }
  if (is.matrix(x) || is.data.frame(x)) {
    m <- as_block(x, arg, hint = TRUE)
    rows <- if (is.null(block_rows)) worker_block_rows(nrow(m)) else block_rows
    ranges <- row_ranges(nrow(m), rows)
    get_block <- function(b) {
      if (length(ranges) == 1L) m else m[ranges[[b]], , drop = FALSE]
    }
    return(worker_store(link, n = lengths(ranges), get_block = get_block,
                        threads = threads))
  }
  blocks <- as_blocks(x, block_rows, arg)
  worker_store(link, n = vapply(blocks, nrow, integer(1)),
               get_block = function(b) blocks[[b]], threads = threads)
}

# Collects R's young objects (a few ms, where a full gc() takes tens) when
# a start over `rows` rows (2^18 or more) has just left row-sized garbage,
# which R would otherwise keep until its next collection, beside the
# buffers the fit makes next.
collect_young <- function(rows) {
  if (rows >= 2^18) gc(full = FALSE)
  invisible(NULL)
}

# Row numbers counted over all blocks in order (blocks of `sizes` rows) as
# the block of each row and its row number within that block.
locate_rows <- function(sizes, index) {
  ends <- cumsum(as.double(sizes))
  block <- findInterval(index - 1, ends) + 1L
  list(block = block, row = index - c(0, ends)[block])
}

# A store whose methods `methods` (names) each hand their name and their
# arguments to `forward(name, args)`, which runs them where the blocks are;
# `fields` are its other elements (n, p, colnames, ...). The streamed and
# the worker stores are built so. The arguments are evaluated first: one
# may be a promise that itself calls the store (the centers of a start,
# drawn when first used), which must not run inside the forwarded call.
forwarding_store <- function(fields, methods, forward) {
  c(fields, lapply(stats::setNames(methods, methods), function(name) {
    force(name)
    function(...) {
      args <- list(...)
      forward(name, args)
    }
  }))
}
