#!/usr/bin/env bash
# Installs what vornix's example, tests and benchmarks need on a Debian
# machine with R, then installs vornix itself from this checkout.
# Usage: bash tools/setup.sh [library]   (default: R's site library)
set -euo pipefail
cd "$(dirname "$0")/.."

# R packages from Debian, installed only when missing.
need=()
for pkg in Matrix:r-cran-matrix testthat:r-cran-testthat slam:r-cran-slam \
           vegan:r-cran-vegan ape:r-cran-ape phyloseq:r-bioc-phyloseq \
           GUniFrac:r-cran-gunifrac callr:r-cran-callr; do
  rname=${pkg%%:*}; deb=${pkg##*:}
  if ! Rscript -e "quit(status = !requireNamespace('$rname', quietly = TRUE))" >/dev/null 2>&1; then
    need+=("$deb")
  fi
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

lib=${1:-}
if [ -n "$lib" ]; then
  mkdir -p "$lib"
  R CMD INSTALL --preclean --no-multiarch --library="$lib" . >/tmp/vornix-install.log 2>&1 ||
    { cat /tmp/vornix-install.log; exit 1; }
else
  R CMD INSTALL --preclean --no-multiarch . >/tmp/vornix-install.log 2>&1 ||
    { cat /tmp/vornix-install.log; exit 1; }
fi
echo "vornix installed"
