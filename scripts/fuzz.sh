#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build tree and runs each one for
# the given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. Fails when any target finds a crash, a leak, a
# sanitizer report or a hang; the input that did is kept in
# <build-dir>/artifacts/ (add it to the target's corpus with the fix).
#   scripts/fuzz.sh [seconds] [target...]
# CORVELLE_FUZZ_BUILD_DIR (default build-fuzz) and CORVELLE_JOBS as for build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
dir=${CORVELLE_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${CORVELLE_JOBS:-$(nproc 2>/dev/null || echo 2)}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

# libstdc++ 12's std::expected needs the C++20 concepts that clang has
# completed in version 19 (Debian 12 ships clang-19 as a stable update).
CC=${CC:-clang-19} CXX=${CXX:-clang++-19} \
  cmake -S "$root" -B "$dir" -G Ninja -DCORVELLE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir" -j "$jobs" fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in "$root"/fuzz/corpus/*/; do
    targets+=("$(basename "$corpus")")
  done
fi

mkdir -p "$dir/artifacts"
failed=()
for target in "${targets[@]}"; do
  echo "== fuzz $target (${seconds}s)"
  # New inputs go to a scratch directory; the committed corpus stays as it is.
  scratch=$(mktemp -d)
  if ASAN_OPTIONS=detect_leaks=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
       "$scratch" "$root/fuzz/corpus/$target" >"$dir/artifacts/$target.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$dir/artifacts/$target.log" || true
  else
    tail -n 60 "$dir/artifacts/$target.log"
    failed+=("$target")
  fi
  rm -rf "$scratch"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${failed[*]} failed (inputs in $dir/artifacts/)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
