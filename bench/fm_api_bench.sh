#!/usr/bin/env bash
# Authenticated small JSON GET (GET /api/users/1, keep-alive, 64 connections)
# against nginx serving a static file of the same size, both measured with wrk
# in the same run; also the file manager core's resident memory when idle.
#
#   bench/fm_api_bench.sh [build-dir]     Targets: >= 40 % of nginx's rate, idle RSS < 12 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
duration=${BENCH_SECONDS:-10}

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
install_peers "${need[@]}"
[ -x "$build/bench/corvelle-bench-fm-server" ] || "$root/scripts/build.sh" "$build"

work=$(mktemp -d /tmp/corvelle-fm-bench-XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/bench/corvelle-bench-fm-server" "$work/svc.db" "$work/files" "$work/port" bench-password &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
ours="http://127.0.0.1:$(cat "$work/port")"
token=$(curl -fs -X POST "$ours/api/login" -d '{"username":"admin","password":"bench-password"}')
curl -fs -H "X-Auth: $token" "$ours/api/users/1" > "$work/user.json"
sleep 1
idle_kib=$(awk '/VmRSS/ {print $2}' "/proc/${pids[0]}/status")

mkdir -p "$work/www"
cp "$work/user.json" "$work/www/user.json"
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nport/user.json" >/dev/null && break; sleep 0.05; done

rate() { awk '/Requests\/sec/ {print $2}'; }
ours_rate=$(wrk -t2 -c64 -d"${duration}s" -H "X-Auth: $token" "$ours/api/users/1" | rate)
nginx_rate=$(wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$nport/user.json" | rate)
loaded_kib=$(awk '/VmRSS/ {print $2}' "/proc/${pids[0]}/status")

echo "authenticated GET /api/users/1 ($(wc -c < "$work/user.json") bytes), 64 connections, ${duration}s:"
echo "  file manager core: $ours_rate requests/s"
echo "  nginx static file: $nginx_rate requests/s"
python3 -c "print(f'  ratio: {float($ours_rate)/float($nginx_rate)*100:.0f} % (target >= 40 %)')"
python3 -c "print(f'resident memory idle: {$idle_kib/1024:.1f} MiB (target < 12 MiB); after the load: {$loaded_kib/1024:.1f} MiB')"
