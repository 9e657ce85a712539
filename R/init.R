# Choosing the first centers. Every random number is drawn here, in the
# calling process, from R's own stream; the store only answers questions
# about rows it holds, so a seed fixes the centers wherever the blocks live.

seed_centers <- function(store, k, init) {
  switch(init,
    "random" = seed_random(store, k),
    "k-means++" = seed_kmeanspp(store, k)
  )
}

stop_distinct <- function() {
  .stop("more cluster centers than distinct data points")
}

# k rows with distinct values drawn uniformly from all rows. Draws a few
# more candidates than needed and, only when the data has many repeated rows,
# more: the distinct rows are found among the candidates alone.
seed_random <- function(store, k) {
  N <- sum(store$n)
  m <- min(N, 2 * k)
  repeat {
    rows <- store$rows(sample.int(N, m))
    keep <- which(!duplicated(rows))
    if (length(keep) >= k) return(rows[keep[seq_len(k)], , drop = FALSE])
    if (m == N) stop_distinct()
    m <- min(N, 4 * m)
  }
}

# k-means++ (Arthur and Vassilvitskii, 2007): the first center uniformly,
# each next one with probability proportional to the squared distance to the
# nearest center chosen so far, over all rows of all blocks.
seed_kmeanspp <- function(store, k) {
  N <- sum(store$n)
  centers <- matrix(0, k, store$p)
  centers[1L, ] <- store$rows(sample.int(N, 1L))
  on.exit(store$d2_clear())
  for (j in seq_len(k)[-1L]) {
    totals <- store$d2_update(centers[j - 1L, ])
    centers[j, ] <- store$rows(draw_weighted_row(store$n, totals, store$d2_pick))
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
