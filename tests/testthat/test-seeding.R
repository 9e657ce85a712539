# The starts' distance work against plain R: each row's squared distance to
# the nearest candidate (summed over columns in order) and the first
# candidate at that distance, after candidates are added one by one and in
# batches. The kernel skips rows it proves unchanged; the values must be
# those of computing every distance.
test_that("distances to the nearest candidate are those of the plain loops", {
  set.seed(3)
  wiggle <- function(c, s) c * (1 + sample(-s:s, length(c), TRUE) * 2^-53)
  grid <- matrix(as.double(sample(-2:2, 4 * 500, TRUE)), 500)
  mix <- random_block(500, 4, "mixture", k = 5)
  # rows halfway between two of the first candidates, give or take an ulp:
  # the exclusion test sits right at its edge there
  pts <- matrix(rnorm(24), 6)
  pairs <- matrix(sample(6, 1000, TRUE), 500)
  mid <- wiggle((pts[pairs[, 1], ] + pts[pairs[, 2], ]) / 2, 2)
  data <- list(integer = grid, mixture = mix, tiny = mix * 2^-520,
               huge = mix * 2^495, halfway = mid)
  for (nm in names(data)) {
    x <- data[[nm]]
    base <- if (nm == "halfway") rbind(pts, x[1:6, ]) else x[sample(500, 12), ]
    # repeated candidates and candidates a few ulps apart: exact and
    # rounding ties between candidates
    cands <- rbind(base, base[3, ], wiggle(base[1:4, ], 3), x[sample(500, 8), ])
    batches <- list(1, 2, 3:6, 7:12, 13:17, 18:25)
    d2 <- rep(Inf, 500)
    near <- rep(-1L, 500)
    ref <- rep(Inf, 500)
    ref_near <- rep(-1L, 500)
    for (b in batches) {
      upto <- max(b)
      total <- .native_seed_update(x, cands[seq_len(upto), , drop = FALSE],
                                   min(b) - 1L, d2, near)
      for (j in b) {
        d <- row_d2(x, cands[j, ])
        win <- d < ref
        ref[win] <- d[win]
        ref_near[win] <- as.integer(j) - 1L
      }
      expect_identical(d2, ref, info = paste(nm, upto))
      expect_identical(near, ref_near, info = paste(nm, upto))
      expect_identical(total, sum(ref), info = paste(nm, upto))
    }
  }
})

test_that("a weighted draw picks the row that cumsum() picks", {
  w <- c(0, 0.1, 0, 3, 1e-300, 0, 2.5, 0)
  for (r in c(0, 0.05, 0.1, 0.1000001, 3.09, 3.1, 5.5, 5.6, 6, 7)) {
    expect_identical(.native_weight_pick(w, r), pick_weighted(w, r), info = r)
  }
})

# k-means|| with an oversampling factor so small that no round draws a row:
# the rounds are bounded and the missing candidates are drawn one by one
# (k-means++), also on blocks; too few distinct rows still stop clearly.
test_that("k-means|| ends when its rounds draw too few rows", {
  set.seed(5)
  x <- matrix(rnorm(60), 30)
  for (blocks in list(x, list(x[1:10, ], x[11:30, ]))) {
    set.seed(6)
    fit <- blockmeans(blocks, 3, init = "k-means||", init_oversample = 1e-300,
                      iter.max = 50)
    expect_identical(sum(fit$size), 30L)
    expect_length(unique(fit$cluster), 3L)
  }
  rows <- x[c(1, 2, 1, 2, 1), ]
  expect_error(blockmeans(rows, 3, init = "k-means||", init_oversample = 1e-300),
               "more cluster centers than distinct data points")
})

# The k-means++ of a store in this process runs in one native call; the
# loop of seed_kmeanspp() over the store's own calls (as on workers) is the
# oracle: the same centers and the same state of R's stream after them, on
# blocks of rows over several marks of the running sums (4096 rows), a
# block whose rows are all one (weight 0 once it has a center) and a block
# of 1 row, on 1 and 3 threads; too few distinct rows stop as before.
test_that("native k-means++ draws the centers of the loop over the store", {
  set.seed(11)
  x <- random_block(13000, 3, "mixture", k = 6)
  same <- matrix(rep(x[5, ], each = 300), 300)
  cases <- list(one = list(x), blocks = list(x[1:9000, ], same, x[9001:13000, ],
                                             x[77, , drop = FALSE]))
  for (nm in names(cases)) for (threads in c(1L, 3L)) for (seed in 1:3) {
    store <- local_store(cases[[nm]], threads)
    loop <- store
    loop$kmeanspp <- NULL
    set.seed(seed)
    got <- seed_kmeanspp(store, 9)
    after <- .Random.seed
    set.seed(seed)
    want <- seed_kmeanspp(loop, 9)
    expect_identical(got, want, info = paste(nm, threads, seed))
    expect_identical(after, .Random.seed, info = paste(nm, threads, seed))
  }
  rows <- x[c(1, 2, 1, 2, 1, 2), ]
  for (threads in c(1L, 3L)) {
    expect_error(seed_kmeanspp(local_store(list(rows), threads), 3),
                 "more cluster centers than distinct data points")
  }
})

# k-means||'s round over all blocks in one native call: the rows that
# block_oversample() (runif() under each block's seed, in R) chooses, with
# weights that make some rows certain (u < 1 <= scale * w) and some never
# (w = 0), a block of no chosen row and a block of one row; the caller's
# stream is left as it was. The nearest counts are tabulate()'s.
test_that("a k-means|| round draws the rows of runif() under each block's seed", {
  set.seed(21)
  x <- random_block(9000, 3, "mixture", k = 4)
  blocks <- list(x[1:5000, ], x[5001:8999, ], x[9000, , drop = FALSE])
  w <- lapply(blocks, function(b) rexp(nrow(b)))
  w[[1]][1:50] <- 0
  w[[1]][51:60] <- 1e6
  seeds <- c(7L, 123456789L, 42L)
  for (scale in c(1e-3, 0.5, 1e-12)) {
    set.seed(1)
    got <- blocks_oversample(blocks, w, seeds, scale)
    after <- .Random.seed
    set.seed(1)
    want <- lapply(1:3, function(b) block_oversample(blocks[[b]], w[[b]], seeds[b], scale))
    expect_identical(got, want, info = scale)
    expect_identical(after, .Random.seed)
  }
  near <- list(sample(0:6, 1000, TRUE), integer(0), c(-1L, 2L, 2L))
  expect_identical(.native_seed_counts(near, 7L),
                   lapply(near, function(l) tabulate(l + 1L, 7L)))
})

# A local store draws each k-means|| round's uniforms beside the update
# before it (d2_add_ahead()), the round's seeds taken early: the loop over
# the plain calls (as on workers) is the oracle, for the centers and for the
# stream after them. Cases: rounds that draw rows, rounds that draw none
# (the next seeds then come at the round's start), few distinct rows (the
# cost falls to 0 after a round: the seeds taken early go back), several
# blocks, weights.
test_that("k-means|| with uniforms drawn ahead draws the plain rounds' start", {
  set.seed(31)
  x <- random_block(3000, 3, "mixture", k = 5)
  few <- x[sample(c(4, 9, 700), 600, TRUE), ]
  w <- lapply(c(1000, 2000), function(n) rexp(n))
  cases <- list(
    one = list(blocks = list(x), k = 7, over = 2),
    none = list(blocks = list(x[1:1000, ], x[1001:3000, ]), k = 4, over = 1e-5),
    few = list(blocks = list(few), k = 3, over = 50),
    weighted = list(blocks = list(x[1:1000, ], x[1001:3000, ]), k = 6, over = 2,
                    w = w))
  for (nm in names(cases)) for (threads in c(1L, 3L)) for (seed in 1:2) {
    cs <- cases[[nm]]
    store <- local_store(cs$blocks, threads)
    if (!is.null(cs$w)) store$set_weights(cs$w)
    plain <- store
    plain$d2_add_ahead <- NULL
    set.seed(seed)
    got <- seed_kmeans_parallel(store, cs$k, 2L, cs$over)
    after <- .Random.seed
    set.seed(seed)
    want <- seed_kmeans_parallel(plain, cs$k, 2L, cs$over)
    expect_identical(got, want, info = paste(nm, threads, seed))
    expect_identical(after, .Random.seed, info = paste(nm, threads, seed))
  }
})

# The starts draw R's default generator natively (src/kernels/seed_rng.h),
# other kinds through unif_rand(): runif(n) and the .Random.seed after it
# are the oracle, for lengths about the 624-word refill, a stream part-way
# through its words, a damaged position (0: R takes 624) and 625 (R seeds
# with 4357 first), and every other kind.
test_that("the starts' uniforms are runif()'s, with its state after them", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  lengths <- c(0, 1, 623, 624, 625, 1248, 1249, 5000)
  kinds <- c("Mersenne-Twister", "Wichmann-Hill", "Marsaglia-Multicarry",
             "Super-Duper", "Knuth-TAOCP-2002", "L'Ecuyer-CMRG")
  check <- function(state, n, info) {
    got <- .native_seed_runif(state, n)
    assign(".Random.seed", state, envir = globalenv())
    u <- stats::runif(n)
    expect_identical(got$u, u, info = info)
    expect_identical(got$state, .Random.seed, info = info)
  }
  for (kind in kinds) {
    suppressWarnings(RNGkind(kind))
    set.seed(3)
    stats::runif(100)
    for (n in lengths) check(.Random.seed, n, paste(kind, n))
  }
  RNGkind("Mersenne-Twister")
  set.seed(5)
  state <- .Random.seed
  for (mti in c(0L, 625L)) {
    state[2] <- mti
    check(state, 700, mti)
  }
})
