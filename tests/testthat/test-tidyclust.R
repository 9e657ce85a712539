# The tidyclust engine against tidyclust's own "stats" engine (stats'
# Lloyd) from the same start: the same seed with init = "random".

# tidyclust's dependencies ask the system for its time zone when they load,
# which warns where there is no timedatectl: a zone is set while they load
with_zone <- function(env = parent.frame()) {
  if (nzchar(Sys.getenv("TZ"))) return(invisible())
  Sys.setenv(TZ = "UTC")
  do.call(on.exit, list(quote(Sys.unsetenv("TZ")), add = TRUE), envir = env)
}

test_that("the blockmeans engine gives the stats engine's results from the same start", {
  with_zone()
  skip_if_not_installed("tidyclust")
  skip_if_not_installed("parsnip")
  x <- iris[1:4]
  model <- tidyclust::k_means(num_clusters = 3)
  fit_with <- function(engine, ...) {
    set.seed(4)
    parsnip::fit(parsnip::set_engine(model, engine, ...), ~ ., data = x)
  }
  ref <- fit_with("stats", algorithm = "Lloyd")
  fit <- fit_with("blockmeans", init = "random")
  expect_s3_class(fit$fit, "blockmeans")
  expect_identical(tidyclust::extract_centroids(fit), tidyclust::extract_centroids(ref))
  expect_identical(tidyclust::extract_cluster_assignment(fit),
                   tidyclust::extract_cluster_assignment(ref))
  expect_identical(tidyclust::sse_within_total(fit), tidyclust::sse_within_total(ref))
  expect_identical(tidyclust::sse_ratio(fit), tidyclust::sse_ratio(ref))
  skip_if_not_installed("cluster")
  expect_identical(tidyclust::silhouette_avg(fit, x), tidyclust::silhouette_avg(ref, x))
  # predictions: tidyclust's Cluster_N labels, in its numbering
  pred <- predict(fit, x)
  expect_identical(levels(pred$.pred_cluster), paste0("Cluster_", 1:3))
  expect_identical(pred$.pred_cluster, tidyclust::extract_cluster_assignment(fit)$.cluster)
  expect_identical(predict(fit, x[c(150, 1), ])$.pred_cluster, pred$.pred_cluster[c(150, 1)])
  aug <- parsnip::augment(fit, x)
  expect_identical(aug$.pred_cluster, pred$.pred_cluster)
  expect_identical(as.data.frame(aug[1:4]), x)
  # (the stats engine predicts with flexclust)
  if (nzchar(system.file(package = "flexclust"))) expect_identical(pred, predict(ref, x))
})

test_that("engine arguments reach blockmeans()", {
  with_zone()
  skip_if_not_installed("tidyclust")
  skip_if_not_installed("parsnip")
  x <- as.data.frame(as.matrix(quakes))
  model <- tidyclust::k_means(num_clusters = 4)
  set.seed(2)
  fit <- parsnip::fit(parsnip::set_engine(model, "blockmeans", nstart = 3, iter.max = 50,
                                          block_rows = 300, threads = 2), ~ ., data = x)
  set.seed(2)
  direct <- blockmeans(as.matrix(x), 4, nstart = 3, iter.max = 50, block_rows = 300)
  expect_identical(sort(fit$fit$withinss), sort(direct$withinss))
  expect_equal(tidyclust::sse_within_total(fit)$.estimate, direct$tot.withinss)
  expect_error(parsnip::fit(tidyclust::k_means() |> parsnip::set_engine("blockmeans"),
                            ~ ., data = x), "num_clusters")
})
