#!/usr/bin/env bash
# Everything tools/setup.sh installs, plus the peers that only the benchmarks
# use: Striped UniFrac's command-line tool `ssu` and h5py to write its BIOM
# input, the runtime library of skbb-permanova, and scikit-bio (its ANOSIM,
# bench/bench_groups.R).
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
command -v ssu >/dev/null 2>&1 || need+=(unifrac-tools)
/usr/bin/python3 -c 'import h5py' >/dev/null 2>&1 || need+=(python3-h5py)
# skbb-permanova (bench/bench_stats.R) links LAPACKE.
ldconfig -p 2>/dev/null | grep -q liblapacke.so.3 || need+=(liblapacke)
/usr/bin/python3 -c 'import skbio' >/dev/null 2>&1 || need+=(python3-skbio)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
bash tools/setup.sh "$@"
# The sparse and dense distance peers come from CRAN; proxyC needs a newer
# RcppArmadillo than Debian's (from the CRAN mirror R is set up with).
Rscript -e 'need <- c("RcppArmadillo", "proxyC", "parallelDist")
  need <- need[!vapply(need, requireNamespace, TRUE, quietly = TRUE)]
  if (length(need)) install.packages(need)'

