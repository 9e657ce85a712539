# Plain R re-statements of the native loops, in the same order of
# additions. R's arithmetic on doubles is never fused or reordered, so the
# native results must match these bit for bit (identical()). Loops over
# columns and centers are written out; work across rows is vectorised, which
# keeps every element's own order of operations.

seq_add <- function(v) Reduce(`+`, v, 0)

oracle_norms <- function(x, norms = numeric(nrow(x))) {
  if (nrow(x) == 0L) return(norms)
  for (c in seq_len(ncol(x))) norms <- norms + x[, c] * x[, c]
  sqrt(norms)
}

# The pass is the plain argmin over the centers (ties to the lower one); the
# norms only let the native pass skip centers that cannot win, so they are
# not read here.
oracle_lloyd <- function(x, norms, centers) {
  n <- nrow(x); p <- ncol(x); k <- nrow(centers)
  h <- rep(Inf, n)
  cl <- rep(NA_integer_, n)
  for (l in seq_len(k)) {
    d <- numeric(n)
    for (c in seq_len(p)) d <- d + (x[, c] - centers[l, c]) * (x[, c] - centers[l, c])
    win <- !is.na(d) & h > d
    h[win] <- d[win]
    cl[win] <- l
  }
  new <- matrix(0, k, p)
  size <- integer(k)
  for (g in seq_len(k)) {
    rows <- which(cl == g)
    size[g] <- length(rows)
    for (c in seq_len(p)) new[g, c] <- seq_add(x[rows, c]) / size[g]
  }
  list(centers = new, cluster = cl, size = size)
}

oracle_wss <- function(x, centers, cl) {
  k <- nrow(centers)
  s <- numeric(nrow(x))
  for (c in seq_len(ncol(x))) {
    s <- s + (x[, c] - centers[cl, c]) * (x[, c] - centers[cl, c])
  }
  vapply(seq_len(k), function(g) seq_add(s[which(cl == g)]), numeric(1))
}
