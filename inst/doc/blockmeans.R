## ---- include = FALSE---------------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 6,
                      fig.height = 5, out.width = "90%")

## -----------------------------------------------------------------------------
library(blockmeans)

## -----------------------------------------------------------------------------
x <- as.matrix(iris[1:4])
set.seed(1)
fit <- blockmeans(x, centers = 3, nstart = 5)
fit

## -----------------------------------------------------------------------------
table(cluster = fit$cluster, species = iris$Species)
head(fitted(fit), 3)

## -----------------------------------------------------------------------------
summary(fit)

## -----------------------------------------------------------------------------
start <- x[c(1, 51, 101), ]
ref <- kmeans(x, start, algorithm = "Lloyd")
identical(unclass(blockmeans(x, start)), unclass(ref))

## -----------------------------------------------------------------------------
set.seed(5)
ref <- kmeans(x, 3, algorithm = "Lloyd")
set.seed(5)
identical(unclass(blockmeans(x, 3, algorithm = "Lloyd", init = "random")),
          unclass(ref))

## ----plot-iris----------------------------------------------------------------
plot(fit, x)

## ----elbow--------------------------------------------------------------------
set.seed(2)
e <- elbow(x, k = 1:8, iter.max = 50)
e
plot(e)

## ----criteria, fig.width = 7, fig.height = 6----------------------------------
set.seed(2)
crit <- elbow(scale(x), k = 2:8, iter.max = 50, criteria = "all")
crit
plot(crit)

## -----------------------------------------------------------------------------
blocks <- split(iris[1:4], rep(1:3, length.out = 150))
sapply(blocks, nrow)
fit_blocks <- blockmeans(blocks, start)
all.equal(fit_blocks$centers, blockmeans(do.call(rbind, blocks), start)$centers)

## -----------------------------------------------------------------------------
fit_cut <- blockmeans(x, start, block_rows = 40)
fit_cut$size

## ----plot-blocks--------------------------------------------------------------
plot(fit_blocks, blocks)

## -----------------------------------------------------------------------------
distinct <- unique(x)
keys <- function(m) do.call(paste, as.data.frame(m))
counts <- tabulate(match(keys(x), keys(distinct)))
c(rows = nrow(distinct), total = sum(counts))
from <- fit$centers
fit_all <- blockmeans(x, from)
fit_counts <- blockmeans(distinct, from, weights = counts)
all.equal(fit_counts$centers, fit_all$centers)
all.equal(fit_counts$tot.withinss, fit_all$tot.withinss)
rbind(size = fit_counts$size, weight = fit_counts$weight)

## -----------------------------------------------------------------------------
set.seed(3)
on_workers <- blockmeans(x, 3, nstart = 5, workers = 2, block_rows = 50)
set.seed(3)
here <- blockmeans(x, 3, nstart = 5, block_rows = 50)
identical(on_workers$cluster, here$cluster)
identical(on_workers$centers, here$centers)

## -----------------------------------------------------------------------------
cl <- parallel::makePSOCKcluster(2)
set.seed(4)
elbow(x, k = 1:4, iter.max = 50, workers = cl, block_rows = 50)
predict(fit, x[c(1, 51, 101), ], workers = cl)
parallel::stopCluster(cl)

## -----------------------------------------------------------------------------
set.seed(6)
fit_traced <- blockmeans(x, 3, nstart = 2, trace = TRUE)

## -----------------------------------------------------------------------------
fit_traced <- blockmeans(x, start, trace = 2)

