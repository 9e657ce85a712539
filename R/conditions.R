# The conditions blockmeans signals: one constructor, a parent class per kind
# (blockmeans_error, blockmeans_warning) and a subclass per cause, so that a
# handler can tell bad input from a failed read, a changed file or a lost
# worker, and read the fields that say which file, worker or clusters.

# Each cause and whether it is an error or a warning.
condition_kinds <- c(
  blockmeans_bad_input = "error",
  blockmeans_read_error = "error",
  blockmeans_file_changed = "error",
  blockmeans_too_many_centers = "error",
  blockmeans_worker_lost = "error",
  blockmeans_worker_replaced = "warning",
  blockmeans_empty_cluster = "warning",
  blockmeans_no_convergence = "warning"
)

# A condition of class `class` (one of condition_kinds) with `fields` (a
# named list) beside its message and call.
bm_condition <- function(message, class, fields = list(), call = NULL) {
  kind <- condition_kinds[[class]]
  structure(class = c(class, paste0("blockmeans_", kind), kind, "condition"),
            c(list(message = message, call = call), fields))
}

bm_abort <- function(message, class, ..., call = NULL) {
  stop(bm_condition(message, class, list(...), call))
}

bm_warn <- function(message, class, ..., call = NULL) {
  warning(bm_condition(message, class, list(...), call))
}

# Bad input: the ~75 checks of arguments, blocks and options. The message
# parts are pasted as stop() does.
.stop <- function(...) bm_abort(.makeMessage(...), "blockmeans_bad_input")

# Too few (distinct) rows for this many clusters: a class of its own so that
# elbow() can drop one k and keep the others.
stop_too_many <- function(message) bm_abort(message, "blockmeans_too_many_centers")

# A block that cannot be read, or reads as something other than numbers;
# read_source() passes it on as it is.
read_error <- function(msg) bm_abort(msg, "blockmeans_read_error")

# A block that is not the one first read (its file rewritten during the fit).
file_changed <- function(message, file) {
  bm_abort(message, "blockmeans_file_changed", file = file)
}

# A worker that stopped responding and could not be replaced.
worker_lost <- function(message) bm_abort(message, "blockmeans_worker_lost")

# A lost worker whose blocks were read again elsewhere; the fit goes on.
warn_worker_replaced <- function(message, worker, blocks) {
  bm_warn(message, "blockmeans_worker_replaced", worker = worker, blocks = blocks)
}

# A condition, as a plain list that travels between processes: its message,
# classes and fields, without the call (an expression of another process).
condition_parts <- function(cnd) {
  fields <- unclass(cnd)
  list(message = conditionMessage(cnd), class = class(cnd),
       fields = fields[setdiff(names(fields), c("message", "call"))])
}

# Signals `cnd` (a condition or condition_parts() of one) again, with
# `prefix` before its message (such as "k = 3: " or a worker's name): its
# classes and fields are kept, and one of another package gains the
# blockmeans parent class, so that every error of a fit is a
# blockmeans_error. An error stops; a warning returns when muffled.
resignal <- function(cnd, prefix = "") {
  parts <- if (inherits(cnd, "condition")) condition_parts(cnd) else cnd
  cls <- parts$class
  kind <- if ("warning" %in% cls) "warning" else "error"
  parent <- paste0("blockmeans_", kind)
  if (!parent %in% cls) {
    at <- match(kind, cls)
    if (is.na(at)) at <- length(cls) + 1L
    cls <- append(cls, parent, at - 1L)
  }
  if (!kind %in% cls) cls <- c(setdiff(cls, "condition"), kind, "condition")
  new <- structure(class = cls,
                   c(list(message = paste0(prefix, parts$message), call = NULL),
                     parts$fields))
  if (kind == "warning") warning(new) else stop(new)
}

#' Conditions signalled by blockmeans
#'
#' Every error blockmeans raises has the class `blockmeans_error`, and every
#' warning the class `blockmeans_warning`, besides R's `error` or `warning`
#' and `condition`. A subclass names the cause, so that a handler
#' (`tryCatch()`, `withCallingHandlers()`) can tell bad input from a file
#' that cannot be read or a worker that was lost, and read the fields that
#' say which file, worker or clusters. The classes are the same when the
#' condition arose on a worker and when it comes through [elbow()], whose
#' messages start with the k they belong to (`"k = 3: "`).
#'
#' @section Errors:
#' \describe{
#'   \item{`blockmeans_bad_input`}{An argument, block, center, label or
#'     option that blockmeans cannot use; the message names it.}
#'   \item{`blockmeans_read_error`}{A block file (or a reader) that cannot
#'     be read, or whose values are not numbers.}
#'   \item{`blockmeans_file_changed`}{A block file that changed while the
#'     fit was reading it: its values are not those first read. Field
#'     `file`: the file's label.}
#'   \item{`blockmeans_too_many_centers`}{More cluster centers than (distinct)
#'     rows. [elbow()] gives such a k a missing sum, with a warning.}
#'   \item{`blockmeans_worker_lost`}{A worker stopped responding and its
#'     blocks could not be read again elsewhere.}
#' }
#'
#' @section Warnings:
#' \describe{
#'   \item{`blockmeans_worker_replaced`}{A worker was lost and its blocks
#'     were read again from their files by other workers; the fit goes on
#'     with the same result. Fields `worker` (its name) and `blocks` (their
#'     numbers).}
#'   \item{`blockmeans_empty_cluster`}{A cluster received no rows in some
#'     iteration and kept its previous center. Field `clusters`: their
#'     numbers.}
#'   \item{`blockmeans_no_convergence`}{The best start did not converge in
#'     `iter.max` iterations. Field `iter.max`.}
#' }
#'
#' An error of R or of another package met during a fit (a reader's own
#' error, say) keeps its classes and gains `blockmeans_error` when it
#' comes from a worker or through [elbow()].
#'
#' @name blockmeans_conditions
#' @examples
#' r <- tryCatch(blockmeans(iris[1:4], centers = 0),
#'               blockmeans_error = function(e) class(e))
#' r
#' set.seed(1)
#' w <- tryCatch(blockmeans(iris[1:4], centers = 3, iter.max = 1),
#'               blockmeans_no_convergence = function(w) w$iter.max)
#' w
NULL
