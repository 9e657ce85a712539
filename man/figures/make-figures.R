# Renders the pictures in README.md: Rscript man/figures/make-figures.R
# (from the top of the repository, with the package installed).
library(blockmeans)

set.seed(42)
centers <- matrix(rnorm(5 * 6, sd = 4), 5, 6)
blocks <- lapply(1:10, function(b) {
  centers[sample.int(5, 10000, replace = TRUE), ] + matrix(rnorm(60000), ncol = 6)
})
fit <- blockmeans(blocks, centers = 5, nstart = 3, workers = 2)

png("man/figures/README-plot.png", width = 720, height = 600, res = 96)
plot(fit, blocks)
dev.off()

png("man/figures/README-elbow.png", width = 720, height = 420, res = 96)
plot(elbow(blocks, k = 1:10, iter.max = 500, workers = 2))
dev.off()
