#!/usr/bin/env bash
# Runs blockmeans on two "machines" made on this one: two network
# namespaces, each joined to this host by its own veth pair and address,
# with one R worker in each started by makePSOCKcluster() through an rsh
# command that enters the namespace. The workers read block files that
# this process never reads; the result must equal the in-process run bit
# for bit. Then one worker's process is killed in the middle of a fit: the
# other reads its block files again and the fit must end as in this
# process, with a warning naming the lost worker. Last, the fits again on a mirai
# cluster whose daemons are started in the namespaces and dial this host,
# over TCP and over TLS (when mirai is installed), also with 3 threads in
# each daemon. Namespaces and links are
# removed on exit.
#
#   sudo bash tools/netns-workers.sh
#
# Needs root and `ip netns`. Run as root (as CI does) it fails when the
# namespaces cannot be made; run as another user it says so and exits 0.
# Traffic stays on the two links (two /30 networks in 10.231.0.0/16).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "netns-workers: not root, so no network namespaces can be made; skipped"
  exit 0
fi
if ! command -v ip >/dev/null 2>&1; then
  { apt-get update -qq && apt-get install -y --no-install-recommends iproute2; } >/dev/null 2>&1 || true
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "netns-workers: the 'ip' command (iproute2) is missing" >&2
  exit 1
fi

tag="bm$$"
ns=("${tag}a" "${tag}b")
host_if=("${tag}h1" "${tag}h2")
peer_if=("${tag}n1" "${tag}n2")
# two /30 links of 10.231.0.0/16, picked by process id so that runs at the
# same time do not meet
m=$(( ($$ % 127) * 2 ))
host_ip=("10.231.$m.1" "10.231.$((m + 1)).1")
peer_ip=("10.231.$m.2" "10.231.$((m + 1)).2")
work=$(mktemp -d)

cleanup() {
  for i in 0 1; do
    ip netns pids "${ns[$i]}" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip link del "${host_if[$i]}" 2>/dev/null || true
    ip netns del "${ns[$i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

for i in 0 1; do
  if ! ip netns add "${ns[$i]}"; then
    echo "netns-workers: cannot make a network namespace (ip netns add failed)" >&2
    exit 1
  fi
  ip link add "${host_if[$i]}" type veth peer name "${peer_if[$i]}"
  ip link set "${peer_if[$i]}" netns "${ns[$i]}"
  ip addr add "${host_ip[$i]}/30" dev "${host_if[$i]}"
  ip link set "${host_if[$i]}" up
  ip netns exec "${ns[$i]}" ip addr add "${peer_ip[$i]}/30" dev "${peer_if[$i]}"
  ip netns exec "${ns[$i]}" ip link set "${peer_if[$i]}" up
  ip netns exec "${ns[$i]}" ip link set lo up
  # this host's other address (the mirai TLS run dials one address from
  # both namespaces) is reached over the namespace's own link
  ip netns exec "${ns[$i]}" ip route add default via "${host_ip[$i]}"
  # the rsh command: ignores the host and options, runs the worker command
  # inside the namespace
  cat > "$work/rsh-$i" <<EOF
#!/bin/sh
for last; do :; done
exec ip netns exec '${ns[$i]}' /bin/sh -c "exec \$last"
EOF
  chmod +x "$work/rsh-$i"
done

lib="$work/lib"
# installs from a clean copy, leaving the checkout's build files alone
"$root/tools/build-lib.sh" "$lib"

export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
export BM_WORK="$work" BM_NS="${ns[0]} ${ns[1]}"
export BM_HOST_IP="${host_ip[0]} ${host_ip[1]}" BM_PEER_IP="${peer_ip[0]} ${peer_ip[1]}"

Rscript --vanilla - <<'EOF'
library(blockmeans)
library(parallel)
work <- Sys.getenv("BM_WORK")
host_ip <- strsplit(Sys.getenv("BM_HOST_IP"), " ")[[1]]
peer_ip <- strsplit(Sys.getenv("BM_PEER_IP"), " ")[[1]]
fail <- function(...) { cat("FAIL:", ..., "\n"); quit(status = 1) }

# one worker per namespace, each calling back to this host's address on
# its own link
start <- function() {
  nodes <- lapply(1:2, function(i) {
    makePSOCKcluster(peer_ip[i], master = host_ip[i],
                     rshcmd = file.path(work, paste0("rsh-", i - 1L)),
                     homogeneous = TRUE, setup_timeout = 60)
  })
  structure(c(unclass(nodes[[1]]), unclass(nodes[[2]])),
            class = class(nodes[[1]]))
}
cl <- start()
seen <- unlist(clusterCall(cl, function() {
  a <- system("ip -4 -o addr show", intern = TRUE)
  paste(regmatches(a, regexpr("10[.]231[.][0-9.]+", a)), collapse = " ")
}))
cat("worker addresses:", seen, "\n")
if (!identical(seen, peer_ip)) fail("the workers do not run in the namespaces")

# the data: six blocks written once; this process drops them before the run
set.seed(42)
means <- matrix(rnorm(6 * 5, sd = 4), 6)
make_block <- function(n) means[sample.int(6, n, TRUE), ] + matrix(rnorm(n * 5), n)
rows <- c(4000, 2500, 6000, 1000, 3000, 3500)
files <- file.path(work, sprintf("block%d.rds", seq_along(rows)))
blocks <- lapply(rows, make_block)
for (b in seq_along(rows)) saveRDS(blocks[[b]], files[b])

set.seed(7)
local <- blockmeans(blocks, 6, nstart = 2, iter.max = 50)
set.seed(7)
local_par <- blockmeans(blocks, 6, init = "k-means||", iter.max = 50)
rm(blocks)
set.seed(7)
remote <- blockmeans(files, 6, nstart = 2, iter.max = 50, workers = cl)
set.seed(7)
remote_par <- blockmeans(files, 6, init = "k-means||", iter.max = 50, workers = cl)
for (nm in c("cluster", "centers", "iter", "withinss", "size", "totss")) {
  if (!identical(local[[nm]], remote[[nm]])) fail("k-means++:", nm, "differs")
  if (!identical(local_par[[nm]], remote_par[[nm]])) fail("k-means||:", nm, "differs")
}
cat("two namespaces: cluster, centers, iter, withinss identical to the in-process run\n")
if (!identical(predict(remote, files, workers = cl), remote$cluster)) {
  fail("predict() on the workers differs")
}

# a worker killed (kill -9) in the middle of a long fit on block files:
# the other worker reads its blocks again and the fit goes on to the
# in-process result, with a warning naming the lost worker
big <- file.path(work, sprintf("big%d.rds", 1:4))
set.seed(9)
for (f in big) saveRDS(matrix(runif(6e5 * 8), ncol = 8), f)
long_fit <- function(workers = NULL) {
  set.seed(11)
  blockmeans(big, 60, init = "random", iter.max = 60, workers = workers)
}
ref <- suppressWarnings(long_fit())
pids <- unlist(clusterCall(cl, Sys.getpid))
# (a subshell: system() puts only the last command in the background)
system(sprintf("(sleep 2; kill -9 %d)", pids[2]), wait = FALSE)
t0 <- Sys.time()
warned <- character(0)
fit <- withCallingHandlers(long_fit(cl), warning = function(w) {
  warned <<- c(warned, conditionMessage(w))
  invokeRestart("muffleWarning")
})
took <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
lost <- grep("was lost", warned, value = TRUE)
if (length(lost) != 1L) fail(sprintf("the fit (%.1f s) did not see the worker lost once", took))
cat(sprintf("killed worker 2 (pid %d) mid-fit; the fit went on (%.1f s): %s\n", pids[2], took, lost))
if (!grepl(sprintf("worker 2 (%s), pid %d was lost", peer_ip[2], pids[2]), lost, fixed = TRUE)) {
  fail("the warning does not name the killed worker")
}
for (nm in c("cluster", "centers", "iter", "withinss", "size", "totss")) {
  if (!identical(fit[[nm]], ref[[nm]])) fail("after the lost worker:", nm, "differs")
}
# the other worker still answers
if (!identical(clusterCall(cl[1], function() 1 + 1)[[1]], 2)) fail("worker 1 is stuck")
try(stopCluster(cl[1]), silent = TRUE)

# the same fits on a mirai cluster whose two daemons are started in the
# namespaces and dial this host over TCP: first plain TCP, each daemon on
# its own link; then TLS (mirai's own certificate, which the daemons check),
# both dialing the address of the first link
if (requireNamespace("mirai", quietly = TRUE)) {
  ns <- strsplit(Sys.getenv("BM_NS"), " ")[[1]]
  on_mirai <- function(tls) {
    port <- 40000L + (Sys.getpid() + if (tls) 1L else 0L) %% 20000L
    url <- sprintf("%s://%s:%d", if (tls) "tls+tcp" else "tcp",
                   if (tls) host_ip[1] else "0.0.0.0", port)
    invisible(capture.output(mc <- mirai::make_cluster(2, url = url)))
    on.exit(stopCluster(mc))
    cmds <- if (tls) as.character(mirai::launch_remote(2, .compute = attr(mc, "id"))) else
      sprintf("%s -e %s", shQuote(file.path(R.home("bin"), "Rscript")),
              shQuote(sprintf('mirai::daemon("tcp://%s:%d", dispatcher = FALSE)', host_ip, port)))
    logs <- file.path(work, sprintf("daemon%d-%s.log", 1:2, tls))
    for (i in 1:2) {
      system(sprintf("ip netns exec %s %s >%s 2>&1 &", ns[i], cmds[i], shQuote(logs[i])))
    }
    t0 <- Sys.time()
    while (mirai::status(.compute = attr(mc, "id"))$connections < 2L) {
      if (difftime(Sys.time(), t0, units = "secs") > 60) {
        for (f in logs) cat(readLines(f), sep = "\n")
        fail("the mirai daemons did not connect")
      }
      Sys.sleep(0.2)
    }
    where <- unique(unlist(lapply(1:4, function(i) clusterCall(mc, function() {
      a <- system("ip -4 -o addr show", intern = TRUE)
      paste(regmatches(a, regexpr("10[.]231[.][0-9.]+", a)), collapse = " ")
    }))))
    if (!setequal(where, peer_ip)) fail("the mirai daemons do not run in the namespaces")
    set.seed(7)
    fit <- blockmeans(files, 6, nstart = 2, iter.max = 50, workers = mc)
    set.seed(7)
    fit_par <- blockmeans(files, 6, init = "k-means||", iter.max = 50, workers = mc)
    # one daemon per machine with several threads, as the vignette runs them
    set.seed(7)
    fit_thr <- blockmeans(files, 6, nstart = 2, iter.max = 50, workers = mc, threads = 3)
    for (nm in c("cluster", "centers", "iter", "withinss", "size", "totss")) {
      if (!identical(local[[nm]], fit[[nm]])) fail("k-means++ on mirai:", nm, "differs")
      if (!identical(local[[nm]], fit_thr[[nm]])) fail("3 threads per mirai daemon:", nm, "differs")
      if (!identical(local_par[[nm]], fit_par[[nm]])) fail("k-means|| on mirai:", nm, "differs")
    }
    if (!identical(predict(fit, files, workers = mc), fit$cluster)) {
      fail("predict() on the mirai daemons differs")
    }
    cat(sprintf("mirai daemons at %s over %s: fits (also on 3 threads each) identical to the in-process run\n",
                paste(sort(where), collapse = " "), if (tls) "TLS" else "TCP"))
  }
  on_mirai(FALSE)
  on_mirai(TRUE)
} else {
  cat("mirai is not installed: its part is skipped\n")
}
cat(sprintf("netns-workers: ok (%.0f s)\n", proc.time()[["elapsed"]]))
EOF
