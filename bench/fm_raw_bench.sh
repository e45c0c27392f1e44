#!/usr/bin/env bash
# Raw downloads of the file manager core against a peer in the same run
# (archives: bench/fm_archive_bench.sh):
#   - GET /api/raw of a 1 GiB file from the real Process (started through the
#     stand-in cloud, bench/node.py) vs nginx (as many workers as cores,
#     sendfile) serving the same file, each fetched with curl, alternately,
#     BENCH_ROUNDS (5) rounds; medians and ratio. Target >= 80 % of nginx.
#   - 20 concurrent downloads of that file from Process and from nginx,
#     alternately, BENCH_ROUNDS rounds: median time of all 20 and ratio, and
#     Process's peak resident memory meanwhile; target < 64 MiB.
#
#   bench/fm_raw_bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
rounds=${BENCH_ROUNDS:-5}

need=()
command -v nginx >/dev/null || need+=(nginx-light)
install_peers "${need[@]}"
[ -x "$build/Process/Process" ] &&
  [ -x "$build/devcloud/devcloud" ] || "$root/scripts/build.sh" "$build"

work=$(mktemp -d /tmp/corvelle-raw-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
pids=()
trap 'stop_pids; rm -rf "$work"' EXIT
files=$work/files
mkdir -p "$files"

# 1 GiB of incompressible data.
head -c $((1 << 30)) /dev/urandom > "$files/big.bin"

# Downloads from the node as deployed: the same 1 GiB file in Process's
# folder and in nginx's (a hard link).
start_node "$build"
ln "$files/big.bin" "$BENCH_FILES/big.bin" 2>/dev/null || cp "$files/big.bin" "$BENCH_FILES/big.bin"
mkdir -p "$work/www"
ln "$files/big.bin" "$work/www/big.bin" 2>/dev/null || cp "$files/big.bin" "$work/www/big.bin"
start_nginx "$work" "$work/www"
raw_ours="$BENCH_URL/api/raw/big.bin"
raw_nginx="http://127.0.0.1:$nginx_port/big.bin"
# Both must really serve the whole file before anything is timed.
size_of() { curl -fsS -o /dev/null -w '%{size_download}' "$@"; }
[ "$(size_of -H "X-Auth: $BENCH_TOKEN" "$raw_ours")" = $((1 << 30)) ] || { echo "our download failed"; exit 1; }
[ "$(size_of "$raw_nginx")" = $((1 << 30)) ] || { echo "nginx's download failed"; exit 1; }
dl_ours() { curl -fs -o /dev/null -H "X-Auth: $BENCH_TOKEN" "$raw_ours"; }
dl_nginx() { curl -fs -o /dev/null "$raw_nginx"; }
mb_s() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.0f", b / s / 1e6}'; }
pct() { awk -v ours="$1" -v peer="$2" 'BEGIN {printf "%.0f", peer / ours * 100}'; }

# many N CMD: N concurrent runs of CMD; fails when one does.
many() {
  local -a running=()
  local p ok=0
  for _ in $(seq "$1"); do "${@:2}" & running+=($!); done
  for p in "${running[@]}"; do wait "$p" || ok=1; done
  return $ok
}
# The peak resident memory of Process (KiB) while the command runs.
peak_of() {
  local peak=0 rss p
  "$@" & p=$!
  while kill -0 "$p" 2>/dev/null; do
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$BENCH_PROCESS_PID/status")
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.1
  done
  wait "$p" || return 1
  echo "$peak"
}
many20_ours() { many 20 dl_ours; }
many20_nginx() { many 20 dl_nginx; }
timed_peak() {  # prints "seconds peak-KiB" of one run of the command
  local t0 t1 peak
  t0=$(date +%s%N); peak=$(peak_of "$@"); t1=$(date +%s%N)
  awk -v d=$((t1 - t0)) -v p="$peak" 'BEGIN {printf "%.6f %d\n", d / 1e9, p}'
}

one_o=() one_n=() many_o=() many_n=() peaks=()
for i in $(seq "$rounds"); do
  if [ $((i % 2)) = 1 ]; then
    one_o+=("$(seconds dl_ours)"); one_n+=("$(seconds dl_nginx)")
    read -r t p < <(timed_peak many20_ours); many_o+=("$t"); peaks+=("$p")
    many_n+=("$(seconds many20_nginx)")
  else
    one_n+=("$(seconds dl_nginx)"); one_o+=("$(seconds dl_ours)")
    many_n+=("$(seconds many20_nginx)")
    read -r t p < <(timed_peak many20_ours); many_o+=("$t"); peaks+=("$p")
  fi
  echo "round $i (s): one download Process ${one_o[-1]} nginx ${one_n[-1]};" \
    "20 downloads Process ${many_o[-1]} nginx ${many_n[-1]}" >&2
done
t1o=$(median_of "${one_o[@]}") t1n=$(median_of "${one_n[@]}")
t20o=$(median_of "${many_o[@]}") t20n=$(median_of "${many_n[@]}")
peak=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
echo "1 GiB download with curl ($rounds alternating rounds, medians): Process $(mb_s $((1 << 30)) "$t1o") MB/s," \
  "nginx $(mb_s $((1 << 30)) "$t1n") MB/s ($(nproc) workers), ratio $(pct "$t1o" "$t1n") % (target >= 80 %)"
echo "20 concurrent 1 GiB downloads (medians): Process $(mb_s $((20 << 30)) "$t20o") MB/s," \
  "nginx $(mb_s $((20 << 30)) "$t20n") MB/s, ratio $(pct "$t20o" "$t20n") %;" \
  "Process's peak resident memory $(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}') MiB (target < 64 MiB)"
machine_state
