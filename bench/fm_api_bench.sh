#!/usr/bin/env bash
# Requests per second of the API as the front end uses it: the real Process
# (started through the stand-in cloud, bench/node.py) answering the
# authenticated listing of a folder of 10 files, GET /api/resources/ten/ with
# X-Auth, against nginx (as many workers as cores) serving a 4 KiB static
# file; both with wrk, 2 threads, 64 keep-alive connections. Ours and nginx
# run alternately, BENCH_ROUNDS (5) rounds of BENCH_SECONDS (5) each, the
# order turning every round; medians and their ratio are printed, with
# Process's resident memory idle and after the load.
#
#   bench/fm_api_bench.sh [build-dir]     Target: >= 80 % of nginx's rate.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
duration=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
install_peers "${need[@]}"
[ -x "$build/Process/Process" ] && [ -x "$build/devcloud/devcloud" ] || "$root/scripts/build.sh" "$build"

work=$(mktemp -d /tmp/corvelle-fm-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers read the file as another user
pids=()
trap 'stop_pids; rm -rf "$work"' EXIT

start_node "$build"
mkdir -p "$BENCH_FILES/ten"
for i in $(seq 0 9); do head -c $((1000 + i * 300)) /dev/urandom > "$BENCH_FILES/ten/photo-$i.jpg"; done
route="$BENCH_URL/api/resources/ten/"
listing=$(curl -fsS -H "X-Auth: $BENCH_TOKEN" "$route")
items=$(/usr/bin/python3 -c 'import json, sys; print(len(json.loads(sys.argv[1])["items"]))' "$listing")
[ "$items" = 10 ] || { echo "the listing has $items items, not 10" >&2; exit 1; }
sleep 1
idle_kib=$(awk '/VmRSS/ {print $2}' "/proc/$BENCH_PROCESS_PID/status")

mkdir -p "$work/www"
head -c 4096 /dev/urandom > "$work/www/file.bin"
start_nginx "$work" "$work/www"
peer="http://127.0.0.1:$nginx_port/file.bin"

# wrk's requests/s, refusing a run with errors or statuses other than 2xx
# (those would be counted as fast answers).
rate() {
  local out
  out=$(wrk -t2 -c64 -d"${1}s" "${@:2}")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk saw failures: $out" >&2
    return 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
ours_run() { rate "$1" -H "X-Auth: $BENCH_TOKEN" "$route"; }
peer_run() { rate "$1" "$peer"; }

ours_run 2 >/dev/null  # warm-up
peer_run 2 >/dev/null
ours=()
theirs=()
for i in $(seq "$rounds"); do
  if [ $((i % 2)) = 1 ]; then
    ours+=("$(ours_run "$duration")")
    theirs+=("$(peer_run "$duration")")
  else
    theirs+=("$(peer_run "$duration")")
    ours+=("$(ours_run "$duration")")
  fi
  echo "round $i: Process ${ours[-1]}, nginx ${theirs[-1]} requests/s" >&2
done
loaded_kib=$(awk '/VmRSS/ {print $2}' "/proc/$BENCH_PROCESS_PID/status")
ours_med=$(median_of "${ours[@]}")
peer_med=$(median_of "${theirs[@]}")

echo "authenticated GET /api/resources/ten/ (10 files, $(printf %s "$listing" | wc -c) bytes) vs nginx," \
  "4 KiB static file; wrk, 2 threads, 64 connections, $rounds alternating rounds of ${duration}s:"
echo "  Process:  $ours_med requests/s (median; rounds: ${ours[*]})"
echo "  nginx:    $peer_med requests/s (median; rounds: ${theirs[*]}; $(nproc) workers)"
awk -v a="$ours_med" -v b="$peer_med" 'BEGIN {printf "  ratio: %.2fx nginx (target >= 0.80x)\n", a / b}'
awk -v i="$idle_kib" -v l="$loaded_kib" \
  'BEGIN {printf "Process resident memory: idle %.1f MiB, after the load %.1f MiB\n", i / 1024, l / 1024}'
machine_state
