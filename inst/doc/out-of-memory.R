## ---- include = FALSE---------------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 6,
                      fig.height = 5, out.width = "90%")

## -----------------------------------------------------------------------------
library(blockmeans)

## -----------------------------------------------------------------------------
set.seed(1)
centers <- matrix(c(0, 0, 6, 0, 3, 5), ncol = 2, byrow = TRUE)
make_block <- function(n) {
  centers[sample.int(3, n, replace = TRUE), ] + matrix(rnorm(2 * n), n, 2)
}
dir <- file.path(tempdir(), "blocks")
dir.create(dir, showWarnings = FALSE)
files <- file.path(dir, sprintf("part-%d.rds", 1:4))
for (f in files) saveRDS(make_block(2500), f)

## -----------------------------------------------------------------------------
set.seed(2)
fit <- blockmeans(files, 3)
fit$size

## -----------------------------------------------------------------------------
set.seed(2)
fit_workers <- blockmeans(files, 3, workers = 2)
identical(fit_workers$centers, fit$centers)

## -----------------------------------------------------------------------------
set.seed(2)
fit_streamed <- blockmeans(files, 3, resident = FALSE)
identical(fit_streamed$centers, fit$centers)

## ----plot-files---------------------------------------------------------------
set.seed(3)
plot(fit, files, max_points = 2000)

## -----------------------------------------------------------------------------
set.seed(4)
elbow(files, k = 1:5, iter.max = 100, workers = 2)

## ---- eval = FALSE------------------------------------------------------------
#  library(mirai)
#  cl <- make_cluster(
#    n = 2,
#    url = host_url(tls = TRUE),
#    remote = ssh_config(c("ssh://host1", "ssh://host2"))
#  )
#  files <- sprintf("/data/measurements/part-%03d.rds", 1:200)
#  
#  set.seed(1)
#  fit <- blockmeans(files, centers = 20, nstart = 4, init = "k-means||",
#                    workers = cl, threads = 32, trace = TRUE)
#  summary(fit)
#  
#  # labels of new data, read by the workers as well
#  labels <- predict(fit, sprintf("/data/new/part-%03d.rds", 1:10), workers = cl)
#  
#  parallel::stopCluster(cl)

## ---- eval = FALSE------------------------------------------------------------
#  cl <- make_cluster(
#    n = 4,
#    url = host_url(tls = TRUE),
#    remote = cluster_config(
#      command = "sbatch",
#      options = "#SBATCH --job-name=blockmeans
#                 #SBATCH --nodes=1
#                 #SBATCH --ntasks=1
#                 #SBATCH --cpus-per-task=32
#                 #SBATCH --mem=64G
#                 #SBATCH --time=02:00:00",
#      rscript = file.path(R.home("bin"), "Rscript")
#    )
#  )
#  
#  set.seed(1)
#  fit <- blockmeans(files, centers = 20, nstart = 4, init = "k-means||",
#                    workers = cl, threads = 32)
#  parallel::stopCluster(cl)

