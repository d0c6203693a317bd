#!/usr/bin/env bash
# Installs what vornix, its example, tests, vignette and benchmarks need on a
# Debian machine with R, then installs vornix itself from this checkout.
# Usage: bash tools/setup.sh [library]   (default: R's site library)
#        bash tools/setup.sh --deps-only (installs what is missing, not vornix)
set -euo pipefail
cd "$(dirname "$0")/.."

# R packages from Debian (R name:Debian name), installed only when missing.
pkgs=(Matrix:r-cran-matrix testthat:r-cran-testthat slam:r-cran-slam
      vegan:r-cran-vegan ape:r-cran-ape phyloseq:r-bioc-phyloseq
      GUniFrac:r-cran-gunifrac cli:r-cran-cli parallelly:r-cran-parallelly
      future:r-cran-future future.apply:r-cran-future.apply
      RSpectra:r-cran-rspectra SummarizedExperiment:r-bioc-summarizedexperiment
      knitr:r-cran-knitr rmarkdown:r-cran-rmarkdown callr:r-cran-callr ps:r-cran-ps
      ggplot2:r-cran-ggplot2 rhdf5:r-bioc-rhdf5 jsonlite:r-cran-jsonlite
      biomformat:r-bioc-biomformat permute:r-cran-permute)
# One R session finds the missing ones (without loading any).
read -r -a need <<< "$(Rscript -e '
  p <- commandArgs(TRUE)
  have <- nzchar(vapply(sub(":.*", "", p), function(n) system.file(package = n), ""))
  cat(sub(".*:", "", p[!have]))' "${pkgs[@]}" 2>/dev/null || echo "${pkgs[@]##*:}")"
# The vignette is built by rmarkdown, which runs pandoc.
command -v pandoc >/dev/null 2>&1 || need+=(pandoc)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

lib=${1:-}
deps_only=
if [ "$lib" = "--deps-only" ]; then deps_only=1; lib=; fi
[ -n "$lib" ] && mkdir -p "$lib"

# Debian has neither picante (its unifrac() shares a name with vornix's; the
# tests check both) nor abdiv (the tests compare the evenness indices with
# it): from CRAN, only those missing.
Rscript -e '
  lib <- commandArgs(TRUE)
  if (length(lib) && nzchar(lib)) .libPaths(c(lib, .libPaths()))
  for (p in c("picante", "abdiv")) if (!requireNamespace(p, quietly = TRUE)) {
    message("Installing ", p, " from CRAN")
    install.packages(p, lib = .libPaths()[1], quiet = TRUE)
  }' "$lib" || echo "picante or abdiv could not be installed; their tests will be skipped" >&2

if [ -n "$deps_only" ]; then
  exit 0
elif [ -n "$lib" ]; then
  R CMD INSTALL --preclean --no-multiarch --library="$lib" . >/tmp/vornix-install.log 2>&1 ||
    { cat /tmp/vornix-install.log; exit 1; }
else
  R CMD INSTALL --preclean --no-multiarch . >/tmp/vornix-install.log 2>&1 ||
    { cat /tmp/vornix-install.log; exit 1; }
fi
echo "vornix installed"
