# Checks that README.md holds: runs its set-up command as written, into a
# private library, and checks that it installed the vignettes; checks that
# inst/doc holds the sources in vignettes/ (tools/build-vignettes.sh rebuilds
# it); runs every R snippet as written, in order, in one fresh R process
# using that library; and checks that the scripts the other shell snippets
# call exist and parse (CI runs those commands itself).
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

# every R snippet, in order, in one process
snippets <- unlist(lapply(blocks[langs == "r"], function(b) c(b$code, "")))
script <- tempfile(fileext = ".R")
writeLines(c("pdf(NULL)", snippets), script)
status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                  stdout = out, stderr = out)
if (!check(status == 0L, sprintf("the %d R snippets run", sum(langs == "r")))) {
  cat(tail(readLines(out), 30), sep = "\n")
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
