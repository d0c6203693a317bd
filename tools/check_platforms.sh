#!/usr/bin/env bash
# Maintainer check of the builds that other platforms get, on an x86-64
# Debian machine:
#   1. arm64: src/ cross-compiled with Debian's aarch64-linux-gnu-g++ and the
#      flags of Debian's R, warnings as errors (-Wall -Wextra -Werror, less
#      unused parameters and the casts of R's registration table). The
#      portable kernels are all an arm64 build has.
#   2. arm64, run: where an arm64 Debian root with R is at hand (argument
#      --arm64-root DIR, made by --make-arm64-root DIR: debootstrap, run
#      under qemu-user-static through binfmt_misc), the cross-compiled
#      library is linked against that root's R and installed there, and the
#      results snapshot (tools/results_snapshot.R) and the tests of one area
#      (--area REGEX, default "beta") run inside it under emulation; the
#      snapshot must be identical to this machine's.
#   3. clang: src/ compiled with clang++ -Werror, installed, and the
#      snapshots of its three kernels (AVX-512 where the CPU has it, AVX2,
#      portable) compared with those of the GCC build's three kernels: the
#      same bits everywhere.
# Libraries and snapshots go to a private work directory (--work DIR,
# default a new temporary one); nothing is installed into R's own library.
# Needs: g++-aarch64-linux-gnu, clang (CLANGXX, default clang++-14), and for
# step 2 qemu-user-static, binfmt-support and debootstrap. Prints what ran
# and what was skipped, and exits non-zero on any failure.
#
#   bash tools/check_platforms.sh [--work DIR] [--arm64-root DIR | --make-arm64-root DIR]
#                                 [--area REGEX] [--skip-clang]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work="" root="" make_root="" area="beta" clang=1
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work=$2; shift 2 ;;
    --arm64-root) root=$2; shift 2 ;;
    --make-arm64-root) make_root=$2; root=$2; shift 2 ;;
    --area) area=$2; shift 2 ;;
    --skip-clang) clang=0; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -n "$work" ] || work=$(mktemp -d)
mkdir -p "$work"
work=$(cd "$work" && pwd)
CLANGXX=${CLANGXX:-clang++-14}
ran=() skipped=()
say() { printf '== %s\n' "$*"; }

# A copy of the package without objects.
fresh_copy() {
  rm -rf "$1"
  mkdir -p "$1"
  cp -R DESCRIPTION NAMESPACE R src inst man tools tests "$1/"
  [ -f LICENSE ] && cp LICENSE "$1/"
  rm -f "$1"/src/*.o "$1"/src/*.so
}

snapshot() {  # snapshot NAME LIB [VAR=value ...]
  local name=$1 lib=$2
  shift 2
  env VORNIX_NO_AVX512= VORNIX_PORTABLE_KERNEL= "$@" R_LIBS="$lib" \
    Rscript tools/results_snapshot.R "$work/$name.rds" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log"; exit 1; }
}
compare() {  # compare A B
  printf '%s vs %s: ' "$1" "$2"
  Rscript tools/results_snapshot.R --compare "$work/$1.rds" "$work/$2.rds"
}

# ---- 1. arm64 cross-compilation ----
say "arm64: cross-compiling src/ (aarch64-linux-gnu-g++, -Werror)"
cross=aarch64-linux-gnu-g++
command -v "$cross" >/dev/null || { echo "$cross not found (apt-get install g++-aarch64-linux-gnu)"; exit 1; }
rinc=/usr/share/R/include
[ -n "$root" ] && [ -f "$root/usr/share/R/include/R.h" ] && rinc="$root/usr/share/R/include"
fresh_copy "$work/arm64"
# Debian R's flags for packages (R CMD config CXXFLAGS), less the path map.
flags="-std=gnu++17 -I$rinc -DNDEBUG -pthread -fpic -g -O2 -fstack-protector-strong -Wformat
  -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2 -Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type -Werror"
for f in "$work"/arm64/src/*.cpp; do
  # shellcheck disable=SC2086
  "$cross" $flags -c "$f" -o "${f%.cpp}.o"
done
ran+=("arm64 cross-compilation of $(ls "$work"/arm64/src/*.cpp | wc -l) files with -Werror ($($cross -dumpfullversion))")

# ---- 2. arm64 run under emulation ----
if [ -n "$make_root" ] && [ ! -x "$make_root/usr/bin/Rscript" ]; then
  say "arm64: making a Debian root with R in $make_root"
  debootstrap --arch=arm64 --variant=minbase \
    --include=r-base-core,r-base-dev,r-cran-cli,r-cran-parallelly,r-cran-permute,r-cran-rspectra,r-cran-matrix,r-cran-slam,r-cran-testthat,r-cran-ape \
    bookworm "$make_root" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
fi
if [ -n "$root" ] && [ -x "$root/usr/bin/Rscript" ]; then
  say "arm64: installing in $root and running under qemu"
  # Linked on this machine against the root's R; R CMD INSTALL inside then
  # finds the library up to date and installs the R code around it.
  (cd "$work/arm64/src" && "$cross" -shared -o vornix.so ./*.o -pthread \
     -L"$root/usr/lib/R/lib" -lR)
  inside=/tmp/vornix-check
  rm -rf "$root$inside"
  cp -a "$work/arm64" "$root$inside"  # times kept: the objects stay up to date
  mounted=0
  if ! mountpoint -q "$root/proc"; then mount -t proc proc "$root/proc" && mounted=1; fi
  set +e
  chroot "$root" /bin/sh -c "cd $inside && mkdir -p lib && R CMD INSTALL --no-multiarch --library=lib . >install.log 2>&1 &&
    R_LIBS=lib Rscript -e 'options(vornix.verbose = TRUE); invisible(vornix::beta_div(matrix(1:6, 2), \"bray\"))' &&
    R_LIBS=lib Rscript tools/results_snapshot.R arm64.rds >snapshot.log 2>&1 &&
    R_LIBS=lib Rscript tools/run_tests.R '$area'" 2>&1 | tee "$work/arm64-run.log"
  status=${PIPESTATUS[0]}
  set -e
  [ "$mounted" = 1 ] && umount "$root/proc"
  if [ "$status" != 0 ]; then
    cat "$root$inside/install.log" "$root$inside/snapshot.log" 2>/dev/null | tail -30
    echo "the arm64 run failed"
    exit 1
  fi
  cp "$root$inside/arm64.rds" "$work/arm64.rds"
  ran+=("arm64 install, results snapshot and tests '$area' under qemu ($(grep -E 'passed, .* failed' "$work/arm64-run.log" | tail -1))")
else
  skipped+=("arm64 run: no arm64 root with R (--arm64-root DIR or --make-arm64-root DIR)")
fi

# ---- 3. GCC and clang builds of this machine ----
say "x86-64: GCC build and snapshots of its kernels"
fresh_copy "$work/gcc"
mkdir -p "$work/lib-gcc"
R CMD INSTALL --no-multiarch --library="$work/lib-gcc" "$work/gcc" >"$work/gcc-install.log" 2>&1 ||
  { cat "$work/gcc-install.log"; exit 1; }
snapshot gcc "$work/lib-gcc"
snapshot gcc-avx2 "$work/lib-gcc" VORNIX_NO_AVX512=1
snapshot gcc-portable "$work/lib-gcc" VORNIX_PORTABLE_KERNEL=1
compare gcc gcc-avx2
compare gcc gcc-portable
ran+=("GCC build: snapshots of its widest, AVX2 and portable kernels identical")
if [ -f "$work/arm64.rds" ]; then
  # Debian's arm64 R draws some other doubles than its x86-64 build after
  # the same set.seed() (its rexp() and rnorm() are compiled with fused
  # multiply-adds), and the scalar code outside the lane kernels (alpha
  # indices, PCoA, ordinations) contracts products into fused multiply-adds
  # there, as does libm. The distance kernels are checked on the tables
  # whose values R draws alike (whole counts): beta diversity and UniFrac of
  # "realistic" and "small_empty" must be identical; the rest is counted.
  Rscript -e '
    a <- readRDS(commandArgs(TRUE)[1]); b <- readRDS(commandArgs(TRUE)[2])
    same <- vapply(names(a), function(k) identical(a[[k]], b[[k]]), TRUE)
    kern <- grepl("^(realistic|small_empty)/", names(a)) & !grepl("/(alpha|rarefy|faith)", names(a)) &
      !grepl("^(realistic|small_empty)/(pcoa|pielou_e|simpson_e|heip_e|hill|rarecurve)", names(a))
    cat(sprintf("arm64 vs x86-64: %d of %d kernel result sets identical; %d of %d others\n",
                sum(same[kern]), sum(kern), sum(same[!kern]), sum(!kern)))
    if (!all(same[kern])) { cat(names(a)[kern & !same], sep = "\n"); quit(status = 1) }
  ' "$work/gcc.rds" "$work/arm64.rds"
  ran+=("arm64 snapshot: the distance kernels on whole-count tables identical to the x86-64 GCC build's")
fi
if [ "$clang" = 1 ] && command -v "$CLANGXX" >/dev/null; then
  say "x86-64: clang build ($CLANGXX, -Werror) and snapshots of its kernels"
  fresh_copy "$work/clang"
  mkdir -p "$work/lib-clang"
  cclang=${CLANGXX/clang++/clang}
  printf 'CC=%s\nCXX=%s\nCXX11=%s\nCXX14=%s\nCXX17=%s\nCXXFLAGS=-g -O2 -Wall -Werror\nCXX17FLAGS=-g -O2 -Wall -Werror\n' \
    "$cclang" "$CLANGXX" "$CLANGXX" "$CLANGXX" "$CLANGXX" >"$work/clang.mk"
  R_MAKEVARS_USER="$work/clang.mk" R CMD INSTALL --no-multiarch --library="$work/lib-clang" \
    "$work/clang" >"$work/clang-install.log" 2>&1 || { cat "$work/clang-install.log"; exit 1; }
  snapshot clang "$work/lib-clang"
  snapshot clang-avx2 "$work/lib-clang" VORNIX_NO_AVX512=1
  snapshot clang-portable "$work/lib-clang" VORNIX_PORTABLE_KERNEL=1
  compare gcc clang
  compare gcc clang-avx2
  compare gcc clang-portable
  ran+=("clang build ($($CLANGXX -dumpversion)) with -Werror: snapshots of its three kernels identical to GCC's")
else
  skipped+=("clang build")
fi

say "summary (work directory $work)"
for r in "${ran[@]}"; do echo "ran: $r"; done
for s in "${skipped[@]+"${skipped[@]}"}"; do echo "skipped: $s"; done
