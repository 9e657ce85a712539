# Choosing the first centers. Every random number is drawn here, in the
# calling process, from R's own stream; the store only answers questions
# about rows it holds, so a seed fixes the centers wherever the blocks live.

# `seeding`: the rounds and oversampling factor of k-means||; `trace` the
# report level (a message before and after the draw from level 2).
seed_centers <- function(store, k, init, seeding = list(), trace = 0L) {
  if (trace >= 2L) message(sprintf("choosing %d initial centers (%s) ...", k, init))
  t0 <- proc.time()[["elapsed"]]
  rounds <- if (is.null(seeding$rounds)) 2L else seeding$rounds
  oversample <- if (is.null(seeding$oversample)) 2 else seeding$oversample
  out <- switch(init,
    "random" = seed_random(store, k),
    "k-means++" = seed_kmeanspp(store, k),
    "k-means||" = seed_kmeans_parallel(store, k, rounds, oversample)
  )
  if (trace >= 2L) {
    message(sprintf("initial centers chosen in %.1f s", proc.time()[["elapsed"]] - t0))
  }
  out
}

stop_distinct <- function() {
  stop_too_many("more cluster centers than distinct data points")
}

# When every row is at a squared distance of 0 from the centers drawn so
# far (`points`): too few distinct rows, or squares that underflow to 0. A
# square underflows only for a difference below about 1e-162, so the rows
# then lie within that of the centers; when the centers are that small and
# one of the first rows (up to 10000) differs from all of them, the rows are
# distinct and the distances are lost.
stop_no_spread <- function(store, points) {
  if (all(abs(points) < 1e-150)) {
    rows <- store$rows(seq_len(min(sum(store$n), 10000L)))
    if (any(!duplicated(rbind(points, rows))[-seq_len(nrow(points))])) {
      stop_underflow()
    }
  }
  stop_distinct()
}

stop_underflow <- function() {
  .stop(paste("the squared distances between distinct rows of 'x' underflow",
              "to 0 (its values are below about 1e-150); rescale the data,",
              "e.g. with scale()"))
}

# Rows drawn with probability proportional to their weights, where the
# store's rows carry weights that are not all equal (store_weighted()); else
# uniformly, as without weights (with equal weights the draws are the same
# as without any). `size` rows, with replacement when weighted.
draw_rows <- function(store, size) {
  N <- sum(store$n)
  if (!store_weighted(store) || store$uniform()) return(sample.int(N, size))
  totals <- unlist(store$weight_totals())
  vapply(seq_len(size), function(i) {
    draw_weighted_row(store$n, totals, store$weight_pick)
  }, numeric(1))
}

# k rows with distinct values drawn from the rows with probability
# proportional to their weights (see seed_random_weighted()), or without
# weights uniformly from all rows. The first k
# rows drawn are those stats::kmeans() draws with one start; when they
# repeat a row, more candidates are drawn (many more only when the data has
# many repeated rows): the distinct rows are found among the candidates
# alone.
seed_random <- function(store, k) {
  if (store_weighted(store) && !store$uniform()) {
    return(seed_random_weighted(store, k))
  }
  N <- sum(store$n)
  rows <- store$rows(sample.int(N, k))
  # sample.int() leaves N integers of working space
  collect_young(N)
  if (!anyDuplicated(rows)) return(rows)
  m <- min(N, 2 * k)
  repeat {
    rows <- store$rows(sample.int(N, m))
    keep <- which(!duplicated(rows))
    if (length(keep) >= k) return(rows[keep[seq_len(k)], , drop = FALSE])
    if (m == N) stop_distinct()
    m <- min(N, 4 * m)
  }
}

# With weights that differ: rows drawn one by one with probability
# proportional to their weights (with replacement), the first k distinct
# values kept; more are drawn while some are missing, up to 100 k + 1000
# draws in all (each a pass over one block's weights), after which the
# rows of positive weight are taken to hold too few distinct values (or
# some weigh too little to be drawn).
seed_random_weighted <- function(store, k) {
  rows <- NULL
  drawn <- 0
  m <- k
  repeat {
    rows <- unique(rbind(rows, store$rows(draw_rows(store, m))))
    drawn <- drawn + m
    if (nrow(rows) >= k) return(rows[seq_len(k), , drop = FALSE])
    if (drawn >= 100 * k + 1000) {
      stop_too_many(sprintf(paste(
        "more cluster centers than distinct data points of positive weight:",
        "%d draws in proportion to 'weights' found %d distinct rows;",
        "init = \"k-means++\" draws from all of them"), drawn, nrow(rows)))
    }
    m <- min(2 * m, 100 * k + 1000 - drawn)
  }
}

# k-means++ (Arthur and Vassilvitskii, 2007): the first center uniformly,
# each next one with probability proportional to the squared distance to the
# nearest center chosen so far, over all rows of all blocks. With row
# weights w (as scikit-learn draws): the first with probability
# proportional to w, the next ones proportional to w * d2.
seed_kmeanspp <- function(store, k) {
  centers <- matrix(0, k, store$p)
  centers[1L, ] <- store$rows(draw_rows(store, 1L))
  # a store in this process runs the loop below in one native call, with
  # the same draws (rows of unequal weights take the loop)
  if (is.function(store$kmeanspp) && (!store_weighted(store) || store$uniform())) {
    r <- store$kmeanspp(centers[1L, , drop = FALSE], k)
    if (r$drawn < k) {
      stop_no_spread(store, r$centers[seq_len(r$drawn), , drop = FALSE])
    }
    return(r$centers)
  }
  on.exit(store$d2_clear())
  for (j in seq_len(k)[-1L]) {
    totals <- unlist(store$d2_add(centers[j - 1L, , drop = FALSE]))
    if (!(sum(totals) > 0)) {
      stop_no_spread(store, centers[seq_len(j - 1L), , drop = FALSE])
    }
    centers[j, ] <- store$rows(draw_weighted_row(store$n, totals,
                                                 store$d2_pick))
  }
  centers
}

# One row drawn with probability proportional to its weight, where the
# blocks' weight totals are known here and the weights stay in the store:
# pick the block, then let the store find the row within it.
draw_weighted_row <- function(n, totals, pick) {
  total <- sum(totals)
  if (!(total > 0)) stop_distinct()
  r <- stats::runif(1L) * total
  cum <- cumsum(totals)
  b <- which(cum > r)[1L]
  if (is.na(b)) b <- max(which(totals > 0))
  c(0, cumsum(n))[b] + pick(b, r - c(0, cum)[b])
}

# k-means|| (Bahmani et al., 2012): from one uniform row, `rounds` rounds in
# which every row joins the candidates with probability
# min(1, l * d2 / cost), l = oversample * k (d2: the squared distance to the
# nearest candidate, cost: their sum over all rows); then a k-means++ on the
# candidates weighted by the number of rows nearest to each. With row
# weights w, the first row is drawn in proportion to w, d2 counts as w * d2,
# and a candidate weighs the weights of its nearest rows. The rounds are
# a few passes over the data in place of k sequential ones. The defaults,
# Spark's 2 rounds of about 2k rows, cost about 5 passes at 2e6 x 20,
# k = 20 on one thread (5 rounds: 11) and gave starts as good as 5 rounds;
# rounds of about k rows cost less but can miss a cluster when k is small.
#
# Each block samples its rows with its own seed, drawn here in block order,
# so the candidates depend on the blocks and the caller's stream alone. While
# there are fewer than k distinct candidates and some row is not yet one, up
# to `extra_rounds` more rounds are run; a tiny oversampling factor can make
# every round draw nothing, so after those the missing candidates are drawn
# one by one as k-means++ draws them (with probability proportional to the
# squared distance to the nearest candidate), one pass each.
extra_rounds <- 5L

seed_kmeans_parallel <- function(store, k, rounds = 2L, oversample = 2) {
  l <- oversample * k
  cands <- store$rows(draw_rows(store, 1L))
  on.exit(store$d2_clear())
  round <- 0L
  more <- function() nrow(cands) < k && round < rounds + extra_rounds
  # A store that can (d2_add_ahead()) draws the next round's uniforms while
  # it updates the distances: the round's seeds are then taken from the
  # stream before the update, where the round would run if the cost stays
  # positive, and the stream is put back if it does not.
  seeds_next <- NULL
  add <- function(points) {
    seeds_next <<- NULL
    env <- globalenv()
    if (!is.function(store$d2_add_ahead) || !(round < rounds || more()) ||
        !exists(".Random.seed", envir = env, inherits = FALSE)) {
      return(unlist(store$d2_add(points)))
    }
    saved <- get(".Random.seed", envir = env, inherits = FALSE)
    seeds <- sample.int(.Machine$integer.max, length(store$n))
    totals <- unlist(store$d2_add_ahead(points, seeds))
    if (isTRUE(sum(totals) > 0)) {
      seeds_next <<- seeds
    } else {
      assign(".Random.seed", saved, envir = env)
    }
    totals
  }
  totals <- add(cands[1L, , drop = FALSE])
  cost <- sum(totals)
  while (cost > 0 && (round < rounds || more())) {
    round <- round + 1L
    seeds <- seeds_next
    seeds_next <- NULL
    if (is.null(seeds)) seeds <- sample.int(.Machine$integer.max, length(store$n))
    new <- do.call(rbind, store$oversample(seeds, l / cost))
    fresh <- !duplicated(rbind(cands, new))[-seq_len(nrow(cands))]
    new <- new[fresh, , drop = FALSE]
    if (nrow(new) == 0L) next
    cands <- rbind(cands, new)
    totals <- add(new)
    cost <- sum(totals)
  }
  while (nrow(cands) < k && cost > 0) {
    new <- store$rows(draw_weighted_row(store$n, totals, store$d2_pick))
    cands <- rbind(cands, new)
    totals <- unlist(store$d2_add(new))
    cost <- sum(totals)
  }
  if (nrow(cands) < k) stop_no_spread(store, cands)
  # every candidate is a row of the data and so weighs at least one; with
  # row weights, a candidate weighs its rows' weights (it was drawn with
  # probability proportional to its own, so it has one)
  weights <- colSums(bind_blocks(store$nearest_counts(cands)))
  if (!store_weighted(store)) weights <- pmax(weights, 1)
  weighted_kmeanspp(cands, weights, k)
}

# k-means++ on weighted points: each next center is drawn with probability
# proportional to weight times squared distance to the nearest one so far.
weighted_kmeanspp <- function(points, weights, k) {
  chosen <- integer(k)
  chosen[1L] <- pick_weighted(weights, stats::runif(1L) * sum(weights))
  d2 <- rep(Inf, nrow(points))
  for (j in seq_len(k)[-1L]) {
    d2 <- pmin(d2, row_d2(points, points[chosen[j - 1L], ]))
    w <- weights * d2
    total <- sum(w)
    # the candidates are distinct rows, k or more of them
    if (!(total > 0)) {
      if (all(abs(points) < 1e-150)) stop_underflow()
      stop_distinct()
    }
    chosen[j] <- pick_weighted(w, stats::runif(1L) * total)
  }
  points[chosen, , drop = FALSE]
}

# The rows of a block that join the candidates: row i when u_i < scale *
# d2_i, with u drawn from the block's own seed.
block_oversample <- function(x, d2, seed, scale) {
  u <- with_seed(seed, stats::runif(nrow(x)))
  x[which(u < scale * d2), , drop = FALSE]
}

# The same for every block of the list `blocks` (`d2` a list of one vector
# per block, `seeds` one seed each) in one native call: the generator states
# of the seeds, taken here, are set in turn there, so the draws are those
# of block_oversample(). `u`, when given, holds those draws already (one
# vector per block, from a store's d2_add_ahead()).
blocks_oversample <- function(blocks, d2, seeds, scale, u = NULL) {
  if (!is.null(u)) return(.native_oversample(blocks, d2, unclass(u), scale))
  with_seed(seeds[1L], .native_oversample(blocks, d2, seed_states(seeds), scale))
}

# The generator states (.Random.seed) that set.seed() gives each of `seeds`
# with the kinds with_seed() sets; call it within with_seed().
seed_states <- function(seeds) {
  lapply(seeds, function(s) {
    set.seed(s)
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  })
}

# Evaluates `expr` with R's generator set to a fixed kind and `seed`, then
# puts back the generator and the stream as they were, so that neither the
# caller's stream nor a worker's is disturbed.
with_seed <- function(seed, expr) {
  env <- globalenv()
  kind <- RNGkind()
  saved <- if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    get(".Random.seed", envir = env, inherits = FALSE)
  }
  on.exit({
    suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
    if (is.null(saved)) {
      rm(".Random.seed", envir = env)
    } else {
      assign(".Random.seed", saved, envir = env)
    }
  })
  suppressWarnings(set.seed(seed, kind = "Mersenne-Twister",
                            normal.kind = "Inversion",
                            sample.kind = "Rejection"))
  expr
}
