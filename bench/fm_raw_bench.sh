#!/usr/bin/env bash
# Raw downloads and archive streams of the file manager core, each against a
# peer in the same run:
#   - GET /api/raw of a 1 GiB file vs nginx serving it statically (sendfile);
#     target >= 80 % of nginx's throughput.
#   - resident memory of the server with 20 concurrent transfers (10 file
#     downloads, 10 archive streams in all seven formats); target < 64 MiB.
#
#   bench/fm_raw_bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
runs=${BENCH_RUNS:-3}

need=()
command -v nginx >/dev/null || need+=(nginx-light)
install_peers "${need[@]}"
[ -x "$build/bench/corvelle-bench-fm-server" ] || "$root/scripts/build.sh" "$build"

work=$(mktemp -d /tmp/corvelle-raw-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
files=$work/files
mkdir -p "$files/tree"

# 1 GiB of incompressible data, and a mixed tree: text, random binary data
# and already-compressed files (stored in ZIP), in 40 directories.
head -c $((1 << 30)) /dev/urandom > "$files/big.bin"
python3 - "$files/tree" <<'PY'
import os, random, sys
random.seed(1)
base = sys.argv[1]
words = [b"alpha", b"beta", b"gamma", b"delta", b"file", b"manager", b"stream", b"archive"]
total = 0
for d in range(40):
    dirpath = os.path.join(base, f"dir{d:02d}")
    os.makedirs(dirpath)
    for f in range(25):
        kind = f % 3
        size = random.randint(100_000, 900_000)
        if kind == 0:
            data = b" ".join(random.choice(words) for _ in range(size // 6))[:size]
            name = f"text{f}.txt"
        elif kind == 1:
            data = os.urandom(size)
            name = f"blob{f}.bin"
        else:
            data = os.urandom(size)
            name = f"photo{f}.jpg"
        with open(os.path.join(dirpath, name), "wb") as out:
            out.write(data)
        total += size
print(f"tree: {total / 1e6:.0f} MB", file=sys.stderr)
PY

"$build/bench/corvelle-bench-fm-server" "$work/svc.db" "$files" "$work/port" bench-password &
pids+=($!)
server_pid=${pids[0]}
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
ours="http://127.0.0.1:$(cat "$work/port")"
token=$(curl -fs -X POST "$ours/api/login" -d '{"username":"admin","password":"bench-password"}')

nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$nport;
    root $files;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$nport/big.bin" -r 0-0 && break; sleep 0.05; done
# Both must really serve the file before anything is timed.
curl -fsS -o /dev/null -r 0-0 "http://127.0.0.1:$nport/big.bin"
curl -fsS -o /dev/null -r 0-0 -H "X-Auth: $token" "$ours/api/raw/big.bin"

# Best of $runs: seconds for one command.
best() {
  local best_s=""
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s.%N); "$@" || { echo "failed: $*" >&2; return 1; }; e=$(date +%s.%N)
    best_s=$(python3 -c "b='$best_s'; t=$e-$s; print(t if not b or t < float(b) else b)")
  done
  echo "$best_s"
}
get_ours() { curl -fs -H "X-Auth: $token" -o /dev/null "$ours$1"; }
get_nginx() { curl -fs -o /dev/null "http://127.0.0.1:$nport$1"; }

mbps() { python3 -c "print(f'{$1 / $2 / 1e6:.0f}')"; }
ratio() { python3 -c "print(f'{$2 / $1 * 100:.0f}')"; }

t_ours=$(best get_ours /api/raw/big.bin)
t_nginx=$(best get_nginx /big.bin)
echo "1 GiB download: file manager $(mbps $((1 << 30)) "$t_ours") MB/s," \
     "nginx $(mbps $((1 << 30)) "$t_nginx") MB/s, ratio $(ratio "$t_ours" "$t_nginx") % (target >= 80 %)"

# 20 concurrent transfers, slowed down so that they overlap (file downloads
# of 1 GiB, archive streams of one directory of the tree, ~12 MB, each, in
# every format); the server's resident memory is sampled while they run.
transfers=()
algos=(zip targz tarbz2 tarxz tarlz4 tarsz tar zip tarxz tarlz4)
for i in $(seq 0 9); do
  curl -fs --limit-rate 50M -H "X-Auth: $token" -o /dev/null "$ours/api/raw/big.bin" & transfers+=($!)
  curl -fs --limit-rate 1M -H "X-Auth: $token" -o /dev/null "$ours/api/raw/tree/dir0$i?algo=${algos[$i]}" & transfers+=($!)
done
alive() { for p in "${transfers[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
peak=0
while alive; do
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status")
  [ "$rss" -gt "$peak" ] && peak=$rss
  sleep 0.2
done
wait "${transfers[@]}" 2>/dev/null || true
python3 -c "print(f'20 concurrent transfers: peak resident memory {$peak/1024:.1f} MiB (target < 64 MiB)')"
