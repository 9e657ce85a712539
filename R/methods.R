# Methods for fitted models: print and predict. fitted() comes from stats'
# method for "kmeans" objects.

#' @export
print.blockmeans <- function(x, ...) {
  k <- length(x$size)
  cat(sprintf("k-means clustering (blockmeans) with %d clusters of sizes %s\n\n",
              k, paste(x$size, collapse = ", ")))
  cat("Cluster means:\n")
  print(x$centers, ...)
  cat("\nWithin cluster sum of squares by cluster:\n")
  print(x$withinss, ...)
  cat(sprintf(" (between_SS / total_SS = %5.1f %%)\n",
              100 * x$betweenss / x$totss))
  if (x$ifault == 2L) {
    cat(sprintf("\nDid not converge in %d iterations\n", x$iter - 1L))
  } else {
    cat(sprintf("\nConverged in %d iterations\n", x$iter))
  }
  cat("\nComponents:", paste(sprintf('"%s"', names(x)), collapse = " "), "\n")
  invisible(x)
}

#' Cluster labels of new rows
#'
#' Assigns every row of `newdata` to the nearest center of a fit (ties go to
#' the center numbered first).
#'
#' @param object A fit from [blockmeans()].
#' @param newdata A numeric matrix, a data frame of numeric columns, or a
#'   list of such blocks, with the columns the model was fitted on.
#' @param workers `NULL`, a whole number of local workers or a cluster, as
#'   in [blockmeans()]; `newdata` may then also be block files, read by the
#'   workers.
#' @param ... Not used.
#' @return An integer vector with one label per row, in block order.
#' @examples
#' set.seed(1)
#' fit <- blockmeans(iris[1:4], 3)
#' predict(fit, iris[c(1, 51, 101), 1:4])
#' @export
predict.blockmeans <- function(object, newdata, workers = NULL, ...) {
  if (missing(newdata)) .stop("'newdata' must be given")
  centers <- object$centers
  if (!is.null(workers) || is.character(newdata)) {
    return(predict_store(centers, newdata, workers))
  }
  blocks <- as_blocks(newdata)
  check_columns(blocks[[1L]], centers, "newdata")
  labels <- lapply(blocks, function(x) {
    .native_lloyd(x, .native_norms(x), centers)$cluster
  })
  unlist(labels, use.names = FALSE)
}

# Stops unless the blocks' columns are those of the fitted centers.
check_columns <- function(x, centers, arg) {
  if (ncol(x) != ncol(centers)) {
    .stop(sprintf("'%s' has %d columns; the model was fitted on %d",
                  arg, ncol(x), ncol(centers)))
  }
  if (!is.null(colnames(x)) && !is.null(colnames(centers)) &&
      !identical(colnames(x), colnames(centers))) {
    .stop(sprintf("'%s' has other column names than the data the model was fitted on", arg))
  }
}
