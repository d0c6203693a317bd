#!/usr/bin/env bash
# Sets up everything, installs vornix and runs its tests.
# With --sanitize, builds vornix with AddressSanitizer and
# UndefinedBehaviorSanitizer into a private library and runs the tests
# against that build; any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--sanitize" ]; then
  bash tools/setup.sh >/dev/null   # dependencies (and a normal install)
  san_lib=$(mktemp -d)
  mk=$(mktemp)
  cat >"$mk" <<'MK'
CXXFLAGS=-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CXX17FLAGS=-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CFLAGS=-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
LDFLAGS=-fsanitize=address,undefined
MK
  asan=$(gcc -print-file-name=libasan.so)
  export ASAN_OPTIONS=detect_leaks=0:symbolize=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  R_MAKEVARS_USER="$mk" LD_PRELOAD="$asan" \
    R CMD INSTALL --preclean --no-multiarch --library="$san_lib" . >/tmp/vornix-san-install.log 2>&1 ||
    { cat /tmp/vornix-san-install.log; exit 1; }
  log=$(mktemp)
  set +e
  R_LIBS="$san_lib" VORNIX_SANITIZE=1 R_MAKEVARS_USER="$mk" LD_PRELOAD="$asan" \
    Rscript tools/run_tests.R 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  if grep -qE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$log"; then
    echo "sanitizer report found"
    status=1
  fi
  exit "$status"
fi

bash tools/setup.sh
Rscript tools/run_tests.R
