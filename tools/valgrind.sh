#!/usr/bin/env bash
# Memcheck of vornix for maintainers (CI does not run it: it takes several
# minutes). Runs tools/valgrind_calls.R, every entry on 1 and 2 threads with
# small tables plus the error paths, in R under valgrind, and reports the
# errors whose stack passes through vornix and the bytes definitely lost by
# allocations made in vornix. R's own findings (R and the packages it loads
# are not built for valgrind) are counted but do not fail the run; known
# noise of R can be listed in tools/valgrind.supp.
#
# Usage: bash tools/valgrind.sh [library]
#   library: an R library that holds an installed vornix; by default vornix is
#   built from this checkout (R's usual flags, -g -O2) into a temporary one.
# Exits non-zero when an error or a definitely lost block is in vornix.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null 2>&1 ||
  { echo "valgrind is not installed (Debian: apt-get install valgrind)"; exit 1; }

work=$(mktemp -d)
lib=${1:-}
if [ -z "$lib" ]; then
  lib="$work/lib"
  mkdir -p "$lib" "$work/vornix"
  cp -R DESCRIPTION NAMESPACE R src inst man "$work/vornix/"
  rm -f "$work"/vornix/src/*.o "$work"/vornix/src/*.so
  echo "building vornix into $lib"
  R CMD INSTALL --no-multiarch --library="$lib" "$work/vornix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
fi

log="$work/memcheck.log"
vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite"
vg="$vg --num-callers=40 --fullpath-after= --log-file=$log"
vg="$vg --suppressions=$PWD/tools/valgrind.supp"
start=$(date +%s)
set +e
R_LIBS="$lib" R -d "$vg" --vanilla --no-echo -f tools/valgrind_calls.R
status=$?
set -e
elapsed=$(( $(date +%s) - start ))

# Error and loss records are blocks of lines between blank "==pid==" lines;
# a block is vornix's when one of its frames is in vornix's sources (or in
# vornix.so, without debugging information).
sources=$(cd src && ls ./*.cpp ./*.h | sed 's|^\./||; s|\.|\\.|g' | paste -sd'|' -)
summary=$(OURS_RE="vornix\\.so|/src/($sources):[0-9]+" awk '
  function flush() {
    if (kind == "error") { errors++; if (ours) { ours_errors++; keep = 1 } }
    if (kind == "leak") { lost += bytes; if (ours) { ours_lost += bytes; ours_leaks++; keep = 1 } }
    if (keep) printf "%s", text > "/dev/stderr"
    kind = ""; ours = 0; keep = 0; text = ""
  }
  { line = $0; sub(/^==[0-9]+== ?/, "", line) }
  line == "" { flush(); next }
  {
    text = text $0 "\n"
    if (kind == "" && text == $0 "\n") {
      if (line ~ /are definitely lost in loss record/) {
        kind = "leak"; b = line; sub(/ bytes.*/, "", b); gsub(/,/, "", b); bytes = b + 0
      } else if (line ~ /^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination|Argument .* of function|Jump to the invalid|Process terminating)/) {
        kind = "error"
      }
    }
    if (line ~ ENVIRON["OURS_RE"]) ours = 1
  }
  END {
    flush()
    printf "%d %d %d %d %d\n", errors, ours_errors, lost, ours_lost, ours_leaks
  }' "$log" 2>"$work/ours.txt")
read -r errors ours_errors lost ours_lost ours_leaks <<<"$summary"
cat "$work/ours.txt"
grep -E "ERROR SUMMARY|definitely lost:" "$log" | sed 's/^==[0-9]*== /valgrind: /'
echo "memcheck: $ours_errors errors in vornix ($errors in all);" \
     "$ours_lost bytes definitely lost in vornix ($lost in all); ${elapsed} s; log: $log"
if [ "$status" -ne 0 ]; then echo "R ended with status $status"; exit 1; fi
if [ "$ours_errors" -gt 0 ] || [ "$ours_leaks" -gt 0 ]; then exit 1; fi
