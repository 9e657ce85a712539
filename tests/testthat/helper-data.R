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
