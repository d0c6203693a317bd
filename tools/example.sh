#!/usr/bin/env bash
# Sets up everything, installs vornix and runs the example analysis on the
# bundled data (prints the results, writes example_pcoa.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
Rscript tools/example.R
