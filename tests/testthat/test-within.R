# The within-cluster sums of blocks on a team of threads (the fit's
# within-SS, plain and weighted) against a plain R loop in stats' order:
# every cluster's sum takes its rows in order, each row's columns in order,
# one term at a time.

wss_loop <- function(x, C, cl, w = NULL) {
  k <- nrow(C)
  out <- numeric(k)
  for (i in seq_len(nrow(x))) {
    g <- cl[i]
    if (is.na(g) || g < 1L || g > k) next
    a <- out[g]
    for (c in seq_len(ncol(x))) {
      e <- x[i, c] - C[g, c]
      a <- a + if (is.null(w)) e * e else w[i] * (e * e)
    }
    out[g] <- a
  }
  out
}

# labels that decide which rows the sums can take side by side
labels_like <- function(pattern, n, k) {
  switch(pattern,
    same = rep(as.integer(max(1L, k %/% 2L)), n),
    alternating = rep_len(c(1L, min(2L, k)), n),
    runs = rep(sample.int(k, n, TRUE), sample.int(6L, n, TRUE))[seq_len(n)],
    random = sample.int(k, n, TRUE),
    outside = {
      l <- sample.int(k, n, TRUE)
      odd <- sample.int(n, n %/% 4L)
      l[odd] <- sample(c(NA, 0L, -3L, k + 1L), length(odd), TRUE)
      l
    }
  )
}

test_that("the within-SS of blocks is the stats-order loop's on every thread count", {
  # one block with wide rows (regrouped by label on many threads), narrow
  # rows, one cluster, one column, several blocks (one empty) taken side by
  # side; row counts that are not multiples of 4 or 8
  shapes <- data.frame(n = c(1003L, 2003L, 999L, 1201L, 301L),
                       p = c(41L, 1L, 5L, 44L, 3L),
                       k = c(6L, 3L, 1L, 9L, 40L),
                       blocks = c(1L, 1L, 1L, 4L, 3L))
  patterns <- c("same", "alternating", "runs", "random", "outside")
  set.seed(25)
  for (s in seq_len(nrow(shapes))) {
    sh <- shapes[s, ]
    x <- random_block(sh$n, sh$p, "mixture", k = sh$k)
    C <- matrix(rnorm(sh$k * sh$p, sd = 5), sh$k, sh$p)
    w <- sample(c(0, 0.25, 1, 3.5), sh$n, TRUE)
    cut <- if (sh$blocks == 1L) c(0L, sh$n) else
      c(0L, sh$n %/% 3L, sh$n %/% 3L, sort(sample(sh$n, sh$blocks - 2L)), sh$n)
    parts <- lapply(seq_len(length(cut) - 1L), function(b) {
      if (cut[b + 1L] > cut[b]) seq.int(cut[b] + 1L, cut[b + 1L]) else integer(0)
    })
    blocks <- lapply(parts, function(r) x[r, , drop = FALSE])
    weights <- lapply(parts, function(r) w[r])
    for (pat in patterns) {
      cl <- labels_like(pat, sh$n, sh$k)
      labels <- lapply(parts, function(r) cl[r])
      want <- lapply(seq_along(parts), function(b) {
        wss_loop(blocks[[b]], C, labels[[b]])
      })
      wwant <- lapply(seq_along(parts), function(b) {
        wss_loop(blocks[[b]], C, labels[[b]], weights[[b]])
      })
      for (t in c(1L, 2L, 3L, 8L, 15L)) {
        info <- paste("shape", s, pat, "threads", t)
        expect_identical(.driver_blocks_wss(blocks, C, labels, t), want,
                         info = info)
        expect_identical(.driver_blocks_wwss(blocks, weights, C, labels, t),
                         wwant, info = info)
      }
    }
  }
})
