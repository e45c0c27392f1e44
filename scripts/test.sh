#!/usr/bin/env bash
# Builds everything and runs every test: unit tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), each fuzz target for a
# minute (scripts/fuzz.sh), then the black-box tests that
# drive the real binaries, then the web front end's unit and browser tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

echo "== build (RelWithDebInfo)"
scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build (ASan + UBSan)"
scripts/build.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCORVELLE_SANITIZE=ON

jobs=$(nproc 2>/dev/null || echo 2)
echo "== unit tests"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure
echo "== unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure
echo "== fuzz targets (60 s each, clang + ASan + UBSan)"
CORVELLE_JOBS=$jobs scripts/fuzz.sh 60
echo "== black-box tests"
CORVELLE_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests"
echo "== front-end unit tests"
(cd "$root/frontend" && npm run --silent typecheck && npx vitest run)
echo "== front-end browser tests"
(cd "$root/frontend" && CORVELLE_BUILD_DIR="$root/build" node --test --test-concurrency=1 e2e/)
