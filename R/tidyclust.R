# A "blockmeans" engine for tidyclust's k_means(): registered when
# tidyclust is loaded (now, or later through its load hook), so that
# blockmeans neither needs nor loads tidyclust itself.

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("tidyclust")) {
    register_tidyclust()
  } else if (nzchar(system.file(package = "tidyclust"))) {
    setHook(packageEvent("tidyclust", "onLoad"),
            function(...) register_tidyclust())
  }
  invisible(NULL)
}

# The engine's entries in tidyclust's model environment (modelenv), as
# tidyclust enters its own "stats" engine: the data as a matrix,
# num_clusters as `centers`, and predictions as tidyclust's Cluster_N
# factor. Engine arguments (set_engine("blockmeans", nstart = 10,
# workers = 4, ...)) go to blockmeans().
register_tidyclust <- function() {
  if (!requireNamespace("modelenv", quietly = TRUE)) return(invisible(FALSE))
  engines <- tryCatch(modelenv::get_from_env("k_means")$engine,
                      error = function(e) NULL)
  if (is.null(engines) || "blockmeans" %in% engines) return(invisible(FALSE))
  modelenv::set_model_engine("k_means", "partition", "blockmeans")
  modelenv::set_dependency(model = "k_means", mode = "partition",
                           eng = "blockmeans", pkg = "blockmeans")
  modelenv::set_fit(model = "k_means", eng = "blockmeans", mode = "partition",
    value = list(interface = "matrix", data = c(x = "data"),
                 protect = c("data", "centers"),
                 func = c(pkg = "blockmeans", fun = "tidyclust_fit"),
                 defaults = list()))
  modelenv::set_encoding(model = "k_means", eng = "blockmeans",
                         mode = "partition",
                         options = list(predictor_indicators = "traditional",
                                        compute_intercept = TRUE,
                                        remove_intercept = TRUE,
                                        allow_sparse_x = FALSE))
  modelenv::set_model_arg(model = "k_means", eng = "blockmeans",
                          exposed = "num_clusters", original = "centers",
                          func = list(pkg = "dials", fun = "num_clusters"),
                          has_submodel = FALSE)
  modelenv::set_pred(model = "k_means", eng = "blockmeans", mode = "partition",
    type = "cluster",
    value = list(pre = NULL, post = NULL,
                 func = c(pkg = "blockmeans", fun = "tidyclust_predict"),
                 args = list(object = quote(object$fit),
                             new_data = quote(new_data))))
  invisible(TRUE)
}

#' The tidyclust engine
#'
#' With tidyclust installed, `tidyclust::k_means(num_clusters = k) |>
#' parsnip::set_engine("blockmeans", ...)` fits with [blockmeans()]; the
#' arguments given to `set_engine()` (such as `nstart`, `init`, `iter.max`,
#' `workers` or `threads`) go to it. The clusters are numbered in the order
#' of their first row, as tidyclust's `"stats"` engine numbers them, so that
#' from the same start both engines give the same centroids, assignments,
#' sums of squares and predictions (`Cluster_1`, `Cluster_2`, ...). These
#' two functions are the ones tidyclust calls; they are not meant to be
#' called directly.
#'
#' @param data The training data, as a matrix.
#' @param centers The number of clusters (`num_clusters`).
#' @param ... Passed to [blockmeans()].
#' @param object A fit made by `tidyclust_fit()`.
#' @param new_data New rows.
#' @return `tidyclust_fit()`: a [blockmeans()] fit with its clusters
#'   renumbered and the training data as its attribute `"training_data"`.
#'   `tidyclust_predict()`: a factor of `Cluster_N` labels.
#' @keywords internal
#' @examplesIf requireNamespace("tidyclust", quietly = TRUE)
#' set.seed(1)
#' model <- tidyclust::k_means(num_clusters = 3)
#' fit <- parsnip::fit(parsnip::set_engine(model, "blockmeans", nstart = 5),
#'                     ~ ., data = iris[1:4])
#' tidyclust::extract_centroids(fit)
#' @export
tidyclust_fit <- function(data, centers = NULL, ...) {
  if (is.null(centers)) {
    .stop("'num_clusters' must be given to fit a k_means() model")
  }
  fit <- blockmeans(data, centers, ...)
  if (is.null(fit$cluster)) .stop("the tidyclust engine needs the labels: do not give 'labels_to'")
  k <- nrow(fit$centers)
  new_order <- union(unique(fit$cluster), seq_len(k))
  fit$cluster <- stats::setNames(order(new_order)[fit$cluster], names(fit$cluster))
  fit$centers <- fit$centers[new_order, , drop = FALSE]
  fit$withinss <- fit$withinss[new_order]
  fit$size <- fit$size[new_order]
  attr(fit, "training_data") <- data
  fit
}

#' @rdname tidyclust_fit
#' @export
tidyclust_predict <- function(object, new_data) {
  k <- nrow(object$centers)
  factor(stats::predict(object, new_data), levels = seq_len(k),
         labels = paste0("Cluster_", seq_len(k)))
}
