#' k-means clustering over blocks of rows
#'
#' Lloyd's k-means algorithm on a matrix, a data frame or a list of blocks
#' of rows, with results compatible with [stats::kmeans()]. With one block
#' and the same start (the same initial centers, or the same seed with
#' `init = "random"` and `nstart = 1`) every component of the result is that
#' of `stats::kmeans(x, centers, algorithm = "Lloyd")`, bit for bit, except
#' where stats empties a cluster (see below).
#'
#' Each iteration runs one pass per block with the current centers and
#' combines the blocks' cluster means, weighted by their counts, in block
#' order. The run stops when no label changes (or, with `tol > 0`, when the
#' total within-cluster sum of squares falls by a share of at most `tol`). A
#' cluster that receives no row keeps its previous center (with a warning),
#' so the result never holds `NaN` centers; [stats::kmeans()] gives `NaN`
#' centers there and the fits part from then on.
#'
#' Each pass keeps two bounds per row (16 bytes) on its distances to the
#' centers and computes only the distances that the bounds cannot settle: a
#' row keeps its label without a distance when the bounds prove, with a
#' margin for every rounding, that the plain pass would give it that label.
#' Late passes, where few labels change, then cost little more than the
#' update of the means; the result is the same, bit for bit, as without the
#' bounds. `options(blockmeans.prune = FALSE)` turns them off.
#'
#' The distances run on the widest vector instructions this processor and
#' its system support (AVX-512, AVX2 or SSE2 on x86-64, NEON on aarch64);
#' every path gives the same bits. `options(blockmeans.isa = "avx2")` (or
#' `"avx512"`, `"sse2"`, `"neon"`, `"scalar"`) forces one in this process,
#' for testing and comparison; `"auto"` or `NULL` (the default) takes the
#' best. A path the processor cannot run is an error. Workers read their own
#' option.
#'
#' @param x A numeric matrix, a data frame of numeric columns, a numeric
#'   vector (one column, as in [stats::kmeans()]), or a list of such blocks
#'   with the same columns; the rows of all blocks together are the data.
#'   Blocks have the same number of columns; blocks with column names have
#'   the same names, and a block without names may stand beside them (the
#'   fit takes the names of the first block that has them), in memory as
#'   in files. Missing and infinite values are not allowed. `x` may also be
#'   data in files, one block each: a character vector of paths or
#'   directories (text files such as `.csv`, `.tsv` or `.csv.gz`, `.rds`,
#'   `.parquet`, the `.desc` descriptor of a file-backed `big.matrix`), the
#'   result of [block_files()] (which also takes a reader function for any
#'   other format), or a `big.matrix`. See [block_files()] for the formats.
#'   With `workers`, each worker reads its own files (every worker must see
#'   the paths, e.g. on a shared file system; relative paths are taken from
#'   each worker's working directory) and the data never passes through
#'   this process. Read `.rds` files only from a trusted source: reading one
#'   can run code on older versions of R.
#' @param centers The number of clusters k, or a k x p matrix of initial
#'   centers (then `init` and `nstart` are not used).
#' @param iter.max The largest number of iterations.
#' @param nstart The number of random starts; the start with the smallest
#'   total within-cluster sum of squares is kept.
#' @param algorithm As in [stats::kmeans()]: `"Lloyd"` or `"Forgy"` (two
#'   names of the one algorithm this package runs). `"Hartigan-Wong"` (the
#'   default of [stats::kmeans()]) and `"MacQueen"` move single rows between
#'   clusters one at a time, which blocks spread over processes cannot do
#'   exactly: they give an error that points to [stats::kmeans()].
#' @param init How to choose initial centers: `"k-means++"` draws them with
#'   probability proportional to the squared distance to the centers chosen
#'   so far; `"random"` draws k distinct rows uniformly; `"k-means||"`
#'   (scalable k-means++, Bahmani et al. 2012) samples about
#'   `init_oversample` x k candidate rows in each of `init_rounds` rounds,
#'   every block on its own, then runs a k-means++ on the candidates
#'   weighted by the rows nearest to each: a few passes over the data in
#'   place of k. With `"random"`, one start and the same
#'   seed, the start is the one [stats::kmeans()] draws, unless the k rows
#'   drawn repeat a row (stats then draws again from the distinct rows,
#'   blockmeans draws more rows). With `nstart > 1` stats draws every start
#'   from the distinct rows, so the starts differ from blockmeans'.
#' @param trace The level of reports, as in [stats::kmeans()]: `FALSE` or 0
#'   for none; `TRUE` or 1 for progress: a progress bar in an interactive
#'   session where the cli package is installed, otherwise a message at the
#'   end of every start (converged or not, iterations and the total
#'   within-cluster sum of squares); 2 or more adds a message for every
#'   iteration (labels changed and the total within-cluster sum of squares),
#'   in place of the bar. The option `blockmeans.progress_bar = FALSE` keeps
#'   the messages in an interactive session. With `resident = FALSE` the
#'   first (parsing) pass shows as a bar over the blocks and their bytes
#'   where a bar is shown.
#' @param workers `NULL` (the default) to work in this process; a whole
#'   number to start that many local worker processes for this call (stopped
#'   at its end, also on error or interrupt); or a cluster from
#'   [parallel::makeCluster()], [parallel::makePSOCKcluster()] (possibly
#'   spanning machines), [parallel::makeForkCluster()] or
#'   `mirai::make_cluster()` (local or remote daemons), used as it is and
#'   left running. The blocks are assigned to workers once, the heaviest
#'   first, each to the worker with the fewest rows so far (files: the
#'   fewest bytes on disk), and stay there for all iterations and starts;
#'   each iteration ships only the centers out and each block's means and
#'   counts back. Workers need the package installed. The result does not
#'   depend on the number of workers: for the same blocks it is the same,
#'   bit for bit, as in this process. See the section "Workers".
#' @param block_rows Splits a single matrix or data frame into consecutive
#'   blocks of this many rows. Without `workers` a single matrix is one block
#'   by default; with `workers` it is split into blocks of
#'   `max(ceiling(n / 128), min(n, 65536))` rows (at most about 128 blocks,
#'   none under 65,536 rows, whatever the number of workers: small data
#'   stays in few blocks, as each costs a fixed overhead per pass). To reproduce a run on workers in this process, give the same
#'   `block_rows`. A `big.matrix` (or its descriptor file) is always cut
#'   into blocks, of `ceiling(n / 128)` rows by default.
#' @param columns The columns to cluster on, by name, in this order; the
#'   other columns are ignored (they may hold anything, such as ids or
#'   text). `NULL` (the default) takes all columns, which must then be
#'   numeric.
#' @param resident `TRUE` (the default) reads data in files once and keeps
#'   the blocks in memory (of this process or of the workers) for the whole
#'   fit. `FALSE` streams, for data larger than memory: the first pass reads
#'   and checks each block once and writes it, with its row norms, as plain
#'   doubles to a spill file (see `spill`); every later pass reads the
#'   spill, not the file (a file-backed `big.matrix` of doubles is read in
#'   place, with no spill), the next block on a thread of its own while the
#'   current one is computed. A process then holds at most two blocks (8 x
#'   rows x (columns + 1) bytes each: the values and the row norms) plus
#'   each row's state: its label (4 bytes, and 4 more for the labels kept
#'   from the best start) and, unless
#'   `options(blockmeans.prune = FALSE)`, two distance bounds (16 bytes);
#'   k-means++ and k-means|| starts keep 12 bytes more per row while they
#'   draw; row names, where the files have them, stay in memory. The spill
#'   takes 8 x rows x (columns + 1) bytes on disk. The
#'   result is the same, bit for bit; a file that changes during the fit
#'   (size or time of change), or a spill whose bytes change, stops it with
#'   an error. Only for data in files or a `big.matrix`.
#' @param threads The threads of each pass over a block: a whole number from
#'   1 to 1024. The result is the same, bit for bit, for any number of
#'   threads. By default [blockmeans_threads()]: the option
#'   `blockmeans.threads`, else the logical cores the process may use, at most
#'   `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS` when set, and at most 2 under
#'   `R CMD check`; with `workers`, 1 in each worker (a given number runs in
#'   each worker, so that workers x threads cores are used).
#' @param labels_to `NULL` (the default) returns the labels of all rows as
#'   `cluster`. For data in files, `TRUE` instead writes each block's labels
#'   beside its file (`<file>.labels`; for a `big.matrix`,
#'   `<file>.rows<a>-<b>.labels`), and a directory writes them there
#'   (`<block number>-<file name>.labels`), as text with one label a line
#'   after a first line `# blockmeans cluster labels, one per row` (which
#'   `read.table()` skips); with `workers` the workers write them. The fit
#'   then has no `cluster` but `label_files`, the files in block order.
#'   Label files written by blockmeans are overwritten; a fit that would
#'   write over one of its inputs, over any other file or symbolic link, or
#'   twice to one file (a file given twice) stops before it starts, and a
#'   reader's path that is no file (a query) needs a directory. A directory
#'   given as `x` ignores `.labels` files.
#' @param tol `0` (the default, as [stats::kmeans()]) stops only when no
#'   label changes. A positive number below 1 also stops the run after the
#'   first iteration whose total within-cluster sum of squares fell by a
#'   share of at most `tol` from the iteration before (it costs one more
#'   sweep over the data per iteration). The shares are those of the sum the
#'   fit reports, so `tol` reads directly as "stop when an iteration gains
#'   less than this"; a shift of the centers (as scikit-learn's `tol`)
#'   depends on the scale of the data.
#' @param init_rounds,init_oversample The rounds of `init = "k-means||"` and
#'   the rows each round samples, as a multiple of k (Spark's defaults).
#' @param spill Where a streamed fit (`resident = FALSE`) writes its spill:
#'   `NULL` (the default) for the temporary directory of each process
#'   (workers included), or the path of an existing directory (with
#'   `workers`, as each worker sees it). The fit makes a directory of its
#'   own in it, readable by this user only, and removes it at the end of the
#'   fit, also on an error or an interrupt. Before each block is written the
#'   free space is checked, and a directory too small for it stops the fit
#'   with an error naming `spill`.
#' @param weights `NULL` (the default) for rows that all count the same, or
#'   row weights: a numeric vector with one weight per row, in the data's row
#'   order (over all blocks, in block order); for data in files, also the
#'   name of a column of the files that holds them (that column is then
#'   not clustered, and each process reads its blocks' weights). Weights are
#'   finite, not negative and not all zero. See the section Weights.
#' @return An object of class `c("blockmeans", "kmeans")` with the components
#'   of [stats::kmeans()]: `cluster` (the labels of all rows, in block order),
#'   `centers`, `totss`, `withinss`, `tot.withinss`, `betweenss`, `size`,
#'   `iter` (the number of passes, or `iter.max + 1` when the run did not
#'   converge; 1 for one cluster) and `ifault` (`NULL`, or 2 when the run did
#'   not converge), as stats gives them for Lloyd's algorithm. A run that
#'   stopped at `tol` has the attribute `"stopped"` (`"tolerance"`), which
#'   stats has no word for; [summary.blockmeans()] says how any run stopped.
#'   With `labels_to` the fit has `label_files` in place of `cluster`.
#'   With `weights`, also `weight`: each cluster's total weight (`size` stays
#'   its number of rows).
#'
#'   The sums are taken in stats' order in every block: a cluster's
#'   `withinss` adds every squared coordinate difference on its own, row by
#'   row, and the blocks' sums are added in block order; `totss` is
#'   `sum(scale(x, scale = FALSE)^2)` for one block, and for several the sum
#'   over blocks of each block's squared differences from the mean of all
#'   rows. With several blocks the cluster means are combined from the
#'   blocks' means weighted by their counts, so centers and sums can differ
#'   from the one-block result in the last bits (and, rarely, a label then
#'   changes); they depend on the block layout only, never on `workers`.
#' @section Weights:
#' With `weights = w` every row counts w times, as in scikit-learn's
#' `KMeans.fit(X, sample_weight = w)`: a cluster's new center is
#' `sum(w[i] * x[i, ]) / sum(w[i])` over its rows, `withinss` and `totss`
#' add `w[i]` times each squared difference, and `totss` is taken about the
#' weighted mean of all rows. The labels are still those of the nearest
#' center. `init = "k-means++"` draws the first center with probability
#' proportional to `w` and the next ones proportional to `w * d^2`;
#' `"k-means||"` samples rows with probability proportional to `w * d^2`
#' and weighs its candidates by the weight of their rows; `"random"` draws
#' rows with probability proportional to `w` (uniformly when all weights are
#' equal, as without weights). A row of weight 0 is labelled but never moves
#' a center, and a cluster whose rows all weigh 0 keeps its center.
#'
#' Every weighted sum is added in a fixed order: a cluster's sums
#' `w[i] * x[i, c]` and weights `w[i]` over a block's rows in row order (each
#' product rounded on its own), the blocks' means then combined with their
#' weights as they are with counts; `withinss` adds `w[i] * (x[i, c] -
#' center[c])^2` term by term, row by row; `totss` adds `w[i] * (x[i, c] -
#' mean[c])^2` over the elements in column order, as [sum()] adds, about
#' the weighted column sums divided by the total weight (for one block
#' divided as [colMeans()] divides). So with all weights 1 the fit is that
#' without weights, bit for bit, and no number of threads changes a bit.
#'
#' @section Workers:
#' Workers started for the call (`workers = n`) run on this machine.
#' Where R can fork (not on Windows) they are forks of this process: each
#' takes its share of blocks in memory from the memory it inherits, so no
#' block is sent over a connection, and they start several times faster
#' than new R processes; block files are read by the workers. Elsewhere, or
#' with `options(blockmeans.fork = FALSE)` (for a process that must not be
#' forked, such as one running the macOS GUI or threads of other
#' libraries), they are new R processes, sent their share of blocks in
#' memory over their connection; they keep their temporary files in a
#' directory of this process's temporary directory, removed when they are
#' stopped. Either way they run in a session of their own, so that a
#' Ctrl-C in the terminal reaches only this process: the call ends at once
#' and the workers are stopped (forks are reaped). Forks talk to this
#' process over socket pairs made before they are forked: nothing listens
#' on a port. New R processes connect back to a port this process opens on
#' 127.0.0.1 while they start (on Windows, where R cannot bind a port to
#' one address, on every interface); each must first prove a secret, read
#' from a file only this user can read, and nothing is sent to a connection
#' before that, so another process that connects gets no data. Connections
#' are taken all at once as their bytes come, and one that has not proved
#' the secret within 5 seconds is closed: a silent or slow client, or many,
#' cost the start nothing. A worker that ends while starting ends the start
#' at once. Their connections use TCP_NODELAY. Every wait on them ends at a
#' Ctrl-C. A worker that does not answer a request within
#' `getOption("blockmeans.worker_timeout", 3600)` seconds (say a stopped
#' process) is lost, as is a worker that dies. [blockmeans_options] lists
#' the options.
#'
#' A lost worker is survived when every block it held is data in files that
#' the other workers read themselves (paths, [block_files()], a file-backed
#' big.matrix; resident or with `resident = FALSE`), on workers started for
#' the call or a cluster of your own (not mirai, see below): the other
#' workers read its blocks again (the heaviest first, each to the worker
#' holding the least), bring them to the state of the fit so far and answer
#' for them, with a warning of class `blockmeans_worker_replaced` that names
#' the lost worker; the result is the same, bit for bit. A block file
#' changed since the fit first read it (size, time of change or a checksum
#' of the values read) stops the fit instead. Blocks from memory are lost
#' with their worker: the call ends with an error of class
#' `blockmeans_worker_lost` that names it, as it does when no worker is
#' left or a second worker is lost while the blocks of the first are read
#' again. [blockmeans_conditions] lists the classes.
#'
#' A cluster of your own is used through parallel's functions, with its own
#' options. While a PSOCK cluster starts, its setup port listens on every
#' interface without authentication: on a shared host any process that
#' connects first becomes a worker and is sent data, so prefer
#' `workers = n` there, or mirai. A request carries its data and
#' arguments only (about 1.5 KB plus the centers), and blockmeans turns
#' TCP_NODELAY on at both ends of a socket cluster's connections, without
#' which a request or reply of more than 4 KB (k x p above about 300)
#' waits about 40 ms: a plain `makePSOCKcluster(4)` runs an iteration of
#' 10,000 rows in about 2 ms.
#' Give the cluster `timeout =` (seconds) to limit the wait for a reply. A worker
#' holds back and ignores Ctrl-C (SIGINT) while a call is open on it, so
#' that one sent to the terminal's whole process group cannot cut its
#' messages short, and a Ctrl-C in this process (on every thread of it)
#' is held back until the message under way is sent or read, for at most
#' a second; a Ctrl-C ends the call at once, asking nothing more of the
#' workers, and the next call on the cluster reads what was left unread
#' and closes the old call's state on them, each node given
#' `getOption("blockmeans.probe_timeout", 10)` seconds to answer. A node
#' that does not answer in time, or whose connection a Ctrl-C left cut
#' halfway through a message, is reported (an error of class
#' `blockmeans_worker_lost`) instead of read from; stop such a cluster and
#' make a new one.
#'
#' With mirai, a cluster's nodes are served by whichever daemon is free;
#' each share of blocks stays with the daemon that received it and its
#' replies are taken only from that daemon. A lost daemon ends the call
#' with an error of class `blockmeans_worker_lost`, files or not: any
#' daemon may serve any node, so no share can be sent to a chosen one to
#' be read again. For remote daemons,
#' `mirai::make_cluster(url = mirai::host_url(tls = TRUE), remote =
#' mirai::ssh_config("ssh://host"))` encrypts the traffic and lets the
#' daemons check that they reach your process (mirai makes the
#' certificate); it does not keep another process that can reach the port
#' from joining as a daemon, so keep the port closed to other hosts (e.g.
#' `ssh_config(..., tunnel = TRUE)` with a `127.0.0.1` URL).
#' @seealso [predict.blockmeans()], [lloyd_pass()]
#' @examples
#' set.seed(1)
#' fit <- blockmeans(iris[1:4], 3)
#' fit
#' table(fit$cluster, iris$Species)
#'
#' # the same data as three blocks of rows
#' blocks <- split(iris[1:4], rep(1:3, each = 50))
#' blockmeans(blocks, fit$centers)$size
#' @export
blockmeans <- function(x, centers, iter.max = 10L, nstart = 1L,
                       algorithm = c("Lloyd", "Forgy", "Hartigan-Wong", "MacQueen"),
                       trace = FALSE,
                       init = c("k-means++", "random", "k-means||"),
                       workers = NULL, block_rows = NULL,
                       columns = NULL, resident = TRUE,
                       threads = NULL, labels_to = NULL, tol = 0,
                       init_rounds = 2L, init_oversample = 2, spill = NULL,
                       weights = NULL) {
  check_algorithm(algorithm)
  init <- check_choice(init, "init", eval(formals()$init))
  trace <- check_trace(trace)
  iter.max <- check_whole(iter.max, "'iter.max'")
  nstart <- check_whole(nstart, "'nstart'")
  tol <- check_tol(tol)
  seeding <- list(rounds = check_whole(init_rounds, "'init_rounds'"),
                  oversample = check_positive(init_oversample, "init_oversample"))
  if (missing(centers)) .stop("'centers' must be given: a number or a matrix")
  check_labels_to(labels_to, x)
  # reading files can take long before the first iteration: say so
  reads <- trace >= 1L && is_source_input(x)
  t0 <- proc.time()[["elapsed"]]
  if (reads) message("reading the block files ...")
  with_store(x, function(store) {
    if (reads) {
      message(sprintf("read %s, %s, in %.1f s", plural(length(store$n), "block"),
                      plural(sum(store$n), "row"), proc.time()[["elapsed"]] - t0))
    }
    set_store_weights(store, weights)
    fit_store(store, centers, iter.max, nstart, init, trace, labels_to, tol,
              seeding)
  }, workers = workers, block_rows = block_rows, columns = columns,
  resident = resident, threads = threads, spill = spill, trace = trace,
  weights_column = if (is.character(weights) && length(weights) == 1L) weights)
}
