# Small fixtures: random blocks of several kinds, reproducible by seed.

random_block <- function(n, p, kind = c("uniform", "integer", "mixture"),
                         k = 3L) {
  kind <- match.arg(kind)
  switch(kind,
    uniform = matrix(runif(n * p, -1, 1), n, p),
    # few distinct values: ties between centers happen
    integer = matrix(as.double(sample(0:3, n * p, replace = TRUE)), n, p),
    mixture = {
      means <- matrix(rnorm(k * p, sd = 10), k, p)
      means[sample.int(k, n, replace = TRUE), , drop = FALSE] +
        matrix(rnorm(n * p), n, p)
    }
  )
}

# A table of cases: each row names a seed, a shape and a kind of data.
block_cases <- expand.grid(
  n = c(1L, 7L, 64L, 203L), p = c(1L, 3L, 9L), k = c(1L, 2L, 5L),
  kind = c("uniform", "integer", "mixture"), stringsAsFactors = FALSE
)
block_cases$seed <- seq_len(nrow(block_cases))

# Calls the raw routines by name, as the package's wrappers do.
raw_norm <- function(x, norms) {
  .Call("calculate_norm", x, norms, PACKAGE = "blockmeans")
}
raw_lloyd <- function(x, norms, centers, cl, nc) {
  .Call("dkmeans_Lloyd", x, norms, centers, cl, nc, PACKAGE = "blockmeans")
}
raw_wss <- function(x, centers, cl) {
  .Call("calculate_wss", x, centers, cl, PACKAGE = "blockmeans")
}

# Near ties at large norms: `groups` far-apart groups of rows, each around a
# row b at a distance of 1e6 to 1e12 from the origin, with one center off b
# in a random direction and 1 to 3 more straight towards or away from the
# origin, at squared distances within a relative 1e-13 .. 1e-3 of the first.
# A radial center's norm gap is nearly its whole distance, so the rounding of
# the norms decides whether a plain bound on them skips it. The first row of
# a group is b itself, the others lie within 1e-3 of it.
near_tie_data <- function(p, groups = 4L, rows = 3L) {
  x <- centers <- NULL
  for (g in seq_len(groups)) {
    offset <- 10^runif(1, 6, 12)
    delta <- runif(1, 0.5, 2)
    b <- offset * runif(p, 0.9, 1.1)
    dir <- runif(p, -1, 1)
    dir <- dir / sqrt(sum(dir^2))
    radial <- b / sqrt(sum(b^2))
    m <- sample(1:3, 1L)
    eps <- sample(c(-1, 1), m, replace = TRUE) * 10^runif(m, -13, -3)
    step <- sample(c(-1, 1), m, replace = TRUE) * delta * sqrt(1 + eps)
    centers <- rbind(centers, b + delta * dir,
                     matrix(b, m, p, byrow = TRUE) + outer(step, radial))
    noise <- matrix(runif((rows - 1L) * p, -1e-3, 1e-3), rows - 1L, p)
    x <- rbind(x, b, matrix(b, rows - 1L, p, byrow = TRUE) + delta * noise)
  }
  # radial centers that round to the same point are kept once
  list(x = unname(x), centers = unname(centers[!duplicated(centers), , drop = FALSE]))
}
