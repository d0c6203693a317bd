#!/usr/bin/env bash
# Sets up everything, installs vornix and runs its tests.
# With --sanitize, builds vornix with AddressSanitizer and
# UndefinedBehaviorSanitizer into a private library and runs the tests
# against that build; any sanitizer report fails the run. A second argument,
# a regular expression on test file names, runs only those files.
# With --tsan, builds vornix with ThreadSanitizer into a private library and
# runs the tests that exercise threads against that build (see tsan_pass
# below); any ThreadSanitizer report inside vornix fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# ThreadSanitizer pass. R itself is not instrumented: libtsan is preloaded
# into R (and every process R starts: child sessions, future workers, the
# compiler of the test harnesses), and only vornix's own memory accesses are
# checked. Reports go to one log file per process; a report with a frame in
# vornix fails the pass, others (R, BLAS, other packages) are listed only.
tsan_pass() {
  bash tools/setup.sh --deps-only >/dev/null
  local work lib
  work=$(mktemp -d)
  lib="$work/lib"
  mkdir -p "$lib" "$work/pkg" "$work/logs"
  # Built from a copy, so that no instrumented object is left in src/.
  cp -R DESCRIPTION NAMESPACE R src inst man "$work/pkg/"
  [ -f LICENSE ] && cp LICENSE "$work/pkg/"
  rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*.so
  local flags="-g -O1 -fsanitize=thread -fno-omit-frame-pointer"
  printf 'CXXFLAGS=%s\nCXX17FLAGS=%s\nCFLAGS=%s\nLDFLAGS=-fsanitize=thread\n' \
    "$flags" "$flags" "$flags" >"$work/Makevars"
  # libtsan initialises itself on the first call it intercepts, but its
  # setjmp() wrapper does not; a shell that calls setjmp() first (dash,
  # bash: R's front ends are shell scripts) then jumps to address 0. A
  # preloaded constructor initialises it before any program code runs.
  printf 'void __tsan_init(void);\n__attribute__((constructor)) static void vx_tsan_init(void) { __tsan_init(); }\n' \
    >"$work/tsan_init.c"
  gcc -shared -fPIC -o "$work/tsan_init.so" "$work/tsan_init.c"
  export LD_PRELOAD="$(gcc -print-file-name=libtsan.so) $work/tsan_init.so"
  # exitcode=0: reports are judged from the logs, not by the exit status.
  export TSAN_OPTIONS="log_path=$work/logs/tsan exitcode=0 halt_on_error=0 suppressions=$PWD/tools/tsan.supp"
  # High address-space randomisation can leave TSan no room for its shadow
  # memory ("FATAL: ThreadSanitizer: unexpected memory mapping"): the pass
  # then runs with randomisation off for its processes.
  local run=()
  if ! Rscript -e 'invisible(0)' >"$work/probe.log" 2>&1; then
    run=(setarch "$(uname -m)" -R)
    if ! "${run[@]}" Rscript -e 'invisible(0)' >>"$work/probe.log" 2>&1; then
      cat "$work/probe.log"
      echo "R does not start under ThreadSanitizer here"
      exit 1
    fi
  fi
  rm -f "$work"/logs/*
  R_MAKEVARS_USER="$work/Makevars" "${run[@]}" R CMD INSTALL --no-multiarch \
    --library="$lib" "$work/pkg" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  set +e
  R_LIBS="$lib" VORNIX_SANITIZE=1 "${run[@]}" Rscript tools/run_tests.R "$tsan_files" 2>&1 |
    tee "$work/tests.log"
  local status=${PIPESTATUS[0]}
  set -e
  # One log per process that reported. Its reports each begin with a
  # "WARNING: ThreadSanitizer" line; a report is vornix's when one of its
  # frames is in vornix.so. Logs holding one are shown.
  local inside=0 outside=0 f counts
  for f in "$work"/logs/tsan.*; do
    [ -e "$f" ] || continue
    counts=$(awk '/WARNING: ThreadSanitizer/ { if (n++) { if (v) i++; else o++ } v = 0 }
                  /vornix\.so/ { v = 1 }
                  END { if (n) { if (v) i++; else o++ } print i + 0, o + 0 }' "$f")
    inside=$((inside + ${counts% *}))
    outside=$((outside + ${counts#* }))
    if [ "${counts% *}" -gt 0 ] || [ "${TSAN_SHOW_ALL:-0}" = 1 ]; then cat "$f"; fi
  done
  echo "ThreadSanitizer: $inside reports inside vornix, $outside outside it" \
    "(TSAN_SHOW_ALL=1 shows those too)"
  if [ "$inside" -gt 0 ]; then status=1; fi
  exit "$status"
}
# The tests that exercise threads: every entry and method at 2 and 4
# threads, the parallel runner itself, interrupts and progress bars, calls
# started from inside other calls
# (VORNIX_TSAN_FILES, a regular expression on test file names, runs others).
tsan_files=${VORNIX_TSAN_FILES:-'^(threads|frame|large|reentry)$'}

if [ "${1:-}" = "--tsan" ]; then
  tsan_pass
fi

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
    Rscript tools/run_tests.R ${2:+"$2"} 2>&1 | tee "$log"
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
