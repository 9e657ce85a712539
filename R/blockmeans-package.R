#' blockmeans: exact k-means over blocks of rows
#'
#' Lloyd's k-means algorithm over data held as blocks of rows, in one R
#' process or on a cluster of R worker processes, with results bit-identical
#' to the literal order of floating-point additions. Start with
#' [blockmeans()].
#'
#' @docType package
#' @name blockmeans-package
#' @aliases blockmeans-package
#' @keywords internal
#' @useDynLib blockmeans
#' @importFrom Rcpp evalCpp
NULL
