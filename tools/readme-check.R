# Checks that README.md holds: runs its set-up command as written, into a
# private library, and checks that it installed the vignettes; checks that
# inst/doc holds the sources in vignettes/ and is what a fresh build gives
# (tools/build-vignettes.sh rebuilds it); runs each vignette's code and
# every R snippet as written, in order, in a fresh R process using that
# library, where every claim that prints a value (a top-level identical(),
# isTRUE() or all.equal()) must print TRUE; and checks that the scripts the
# other shell snippets call exist and parse (CI runs those commands itself).
#
#   Rscript tools/readme-check.R
#
# Ends with "N passed, N failed" and exits non-zero on a failure.

root <- normalizePath(".")
if (!file.exists(file.path(root, "README.md"))) {
  stop("run this from the package's top directory")
}
passed <- 0L
failed <- 0L
check <- function(ok, what) {
  cat(if (ok) "ok  " else "FAIL", what, "\n")
  if (ok) passed <<- passed + 1L else failed <<- failed + 1L
  invisible(ok)
}

# fenced blocks: list(lang, code)
lines <- readLines(file.path(root, "README.md"))
fences <- grep("^```", lines)
blocks <- lapply(seq(1, length(fences) - 1L, by = 2), function(i) {
  open <- fences[i]
  close <- fences[i + 1L]
  list(lang = sub("^```", "", lines[open]),
       code = if (close > open + 1L) lines[(open + 1L):(close - 1L)] else character(0))
})
langs <- vapply(blocks, `[[`, "", "lang")
check(length(fences) %% 2L == 0L && all(langs %in% c("sh", "r")),
      "README's code blocks are closed and marked sh or r")

# the set-up command, into a private library (R CMD INSTALL installs into
# the first library of R_LIBS)
lib <- file.path(tempfile("readme-lib-"))
dir.create(lib)
Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
setup <- blocks[[which(langs == "sh")[1L]]]$code
out <- tempfile()
status <- system2("bash", c("-c", shQuote(paste(setup, collapse = "\n"))),
                  stdout = out, stderr = out)
if (!check(status == 0L && dir.exists(file.path(lib, "blockmeans")),
           "the set-up command installs the package and fits iris")) {
  cat(tail(readLines(out), 30), sep = "\n")
}
found <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste(
  "v <- vignette(package = 'blockmeans', lib.loc = .libPaths()[1])$results;",
  "cat(sort(v[, 'Item']), sep = '\\n')"))), stdout = TRUE)
vignettes <- sub("[.]Rmd$", "", list.files(file.path(root, "vignettes"), "[.]Rmd$"))
check(identical(found, sort(vignettes)),
      sprintf("the set-up command installs the vignettes (%s)",
              paste(vignettes, collapse = ", ")))
same_sources <- vapply(vignettes, function(v) {
  built <- file.path(root, "inst", "doc", paste0(v, ".Rmd"))
  file.exists(built) && file.exists(file.path(root, "inst", "doc", paste0(v, ".html"))) &&
    identical(readLines(built), readLines(file.path(root, "vignettes", paste0(v, ".Rmd"))))
}, NA)
check(all(same_sources) && file.exists(file.path(root, "build", "vignette.rds")),
      "inst/doc holds the current vignettes (else run tools/build-vignettes.sh)")

# inst/doc is what a fresh build gives: the same code and the same pages
# (pictures aside, whose bytes depend on the graphics library)
fresh <- tempfile("vignettes-")
status <- system2("bash", c(shQuote(file.path(root, "tools", "build-vignettes.sh")),
                            shQuote(fresh)), stdout = out, stderr = out)
page_text <- function(file) {
  gsub("data:image/[a-z]+;base64,[A-Za-z0-9+/=]+", "data:image", readLines(file, warn = FALSE))
}
same_build <- status == 0L && all(vapply(vignettes, function(v) {
  built <- file.path(root, "inst", "doc", paste0(v, c(".R", ".html")))
  new <- file.path(fresh, "inst", "doc", paste0(v, c(".R", ".html")))
  all(file.exists(c(built, new))) &&
    identical(readLines(built[1L]), readLines(new[1L])) &&
    identical(page_text(built[2L]), page_text(new[2L]))
}, NA))
if (!check(same_build, "inst/doc is what a fresh build of the vignettes gives (else run tools/build-vignettes.sh)")) {
  cat(tail(readLines(out), 10), sep = "\n")
}

# the vignettes' code, run as written: every claim that prints a value
# (identical(), isTRUE(), all.equal() at the top level) must print TRUE
chunk_code <- function(file) {
  text <- readLines(file)
  starts <- grep("^```\\{r", text)
  ends <- grep("^```[[:space:]]*$", text)
  unlist(lapply(starts, function(a) {
    b <- min(ends[ends > a])
    if (grepl("eval *= *FALSE", text[a]) || b == a + 1L) return(character(0))
    text[(a + 1L):(b - 1L)]
  }))
}
claims_script <- function(code, result) {
  # the runner's own variables live in local(), out of the code's way
  c("pdf(NULL)", "local({", "exprs <- parse(text = readLines(commandArgs(TRUE)[1]))",
    "claims <- character(0)",
    "for (e in exprs) {",
    "  v <- withVisible(eval(e, globalenv()))",
    "  head <- if (is.call(e)) as.character(e[[1L]])[1L] else ''",
    "  if (head %in% c('identical', 'isTRUE', 'all.equal'))",
    "    claims <- c(claims, sprintf('%s %s', if (isTRUE(v$value)) 'TRUE ' else 'FALSE',",
    "                                paste(deparse(e), collapse = ' ')))",
    "}",
    sprintf("writeLines(claims, %s)", deparse(result)), "})")
}
for (v in vignettes) {
  code <- tempfile(fileext = ".R")
  writeLines(chunk_code(file.path(root, "vignettes", paste0(v, ".Rmd"))), code)
  runner <- tempfile(fileext = ".R")
  result <- tempfile()
  writeLines(claims_script(code, result), runner)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(runner), shQuote(code)),
                    stdout = out, stderr = out)
  claims <- if (file.exists(result)) readLines(result) else character(0)
  ok <- status == 0L && all(startsWith(claims, "TRUE"))
  if (!check(ok, sprintf("vignette '%s' runs and its %d printed claims are TRUE",
                         v, length(claims)))) {
    cat(grep("^FALSE", claims, value = TRUE), tail(readLines(out), 10), sep = "\n")
  }
}

# every R snippet, in order, in one process
snippets <- unlist(lapply(blocks[langs == "r"], function(b) c(b$code, "")))
script <- tempfile(fileext = ".R")
writeLines(snippets, script)
runner <- tempfile(fileext = ".R")
result <- tempfile()
writeLines(claims_script(script, result), runner)
status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(runner), shQuote(script)),
                  stdout = out, stderr = out)
claims <- if (file.exists(result)) readLines(result) else character(0)
if (!check(status == 0L && all(startsWith(claims, "TRUE")),
           sprintf("the %d R snippets run and their %d printed claims are TRUE",
                   sum(langs == "r"), length(claims)))) {
  cat(grep("^FALSE", claims, value = TRUE), tail(readLines(out), 30), sep = "\n")
}

# the other shell snippets: the scripts they name exist and parse
commands <- unlist(lapply(blocks[which(langs == "sh")[-1L]], `[[`, "code"))
commands <- trimws(sub("#.*$", "", commands))
commands <- commands[nzchar(commands)]
for (cmd in commands) {
  words <- strsplit(cmd, "[[:space:]]+")[[1L]]
  files <- grep("^(tools|tests|bench)/|[.](R|sh)$", words, value = TRUE)
  ok <- length(files) > 0L && all(vapply(files, function(file) {
    path <- file.path(root, file)
    file.exists(path) && if (grepl("[.]R$", file)) {
      !inherits(try(parse(path), silent = TRUE), "try-error")
    } else {
      system2("bash", c("-n", shQuote(path))) == 0L
    }
  }, NA))
  check(ok, sprintf("'%s' names scripts that exist and parse", cmd))
}

cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0L) 1L else 0L)
