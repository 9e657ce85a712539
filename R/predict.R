# Labels of new rows for a fit: predict().

#' Cluster labels of new rows
#'
#' Assigns every row of `newdata` to the nearest center of a fit (ties go to
#' the center numbered first).
#'
#' @param object A fit from [blockmeans()].
#' @param newdata A numeric matrix, a data frame of numeric columns, or a
#'   list of such blocks, with the columns the model was fitted on.
#' @param workers `NULL`, a whole number of local workers or a cluster, as
#'   in [blockmeans()]. `newdata` may also be block files, as `x` of
#'   [blockmeans()]; with `workers`, the workers read them.
#' @param columns The columns of `newdata` to use, by name, standing for the
#'   fitted columns in order. By default the columns the model was fitted
#'   on are found by name, in any order and among other columns, in data
#'   that has column names; data without names must have the fitted columns
#'   in order. Blocks follow the rule of `x` in [blockmeans()], and the
#'   names of the first named block must then be the fitted ones (a list as
#'   a matrix, in memory as in files).
#' @param threads The threads of each process, as in [blockmeans()].
#' @param ... Not used.
#' @return An integer vector with one label per row, in block order.
#' @examples
#' set.seed(1)
#' fit <- blockmeans(iris[1:4], 3)
#' predict(fit, iris[c(1, 51, 101), 1:4])
#' # columns are matched by name
#' predict(fit, iris[c(1, 51, 101), 5:1])
#' @export
predict.blockmeans <- function(object, newdata, workers = NULL,
                               columns = NULL, threads = NULL, ...) {
  if (missing(newdata)) .stop("'newdata' must be given")
  predict_store(object$centers, newdata, workers, columns, threads)
}

# Labels of new rows: the blocks in this process, or on `workers`; block
# files are read by the workers, or here without them.
predict_store <- function(centers, newdata, workers, columns = NULL,
                          threads = NULL) {
  # by default the fitted columns by name, where the new data has names
  strict <- !is.null(columns)
  if (is.null(columns)) columns <- colnames(centers)
  with_store(newdata, function(store) {
    # columns chosen by the caller stand for the fitted ones by position
    check_fitted_columns(store$p, if (!strict) store$colnames, centers, "'newdata'")
    store$reset()
    store$pass(centers)
    store$keep()
    unlist(store$kept_labels(), use.names = FALSE)
  }, workers = workers, columns = columns, strict = strict, arg = "newdata",
  threads = threads)
}
