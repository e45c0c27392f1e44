#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [build-dir] [cmake args...]
# CORVELLE_JOBS limits parallel compiles (default: all cores). Also builds the
# web front end into frontend/dist (skipped when CORVELLE_SKIP_FRONTEND=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
export CCACHE_BASEDIR="$root"
# Debug info names the build directory; leave it out of the hash so that a
# fresh clone in another folder still hits the cache.
export CCACHE_NOHASHDIR=1
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
jobs=${CORVELLE_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" -j "$jobs"
if [ "${CORVELLE_SKIP_FRONTEND:-0}" != 1 ]; then
  "$root/scripts/build-frontend.sh"
fi
