#!/usr/bin/env bash
# The reverse tunnel against a plain TLS connection, all on loopback, in one run.
#
#   tunnel: nginx (plain HTTP) -> corvelle-bench-tunnel-client (proxy::Client)
#           -> TLS + yamux -> corvelle-devrelay -> visitor (plain HTTP)
#   peer:   nginx over TLS (the same certificate kind, RSA 2048, TLS 1.3) -> visitor
# Both visitors are corvelle-bench-tunnel-visitor; nginx (nginx-light from
# Debian, installed when missing) serves the same files to both.
#
#   1. one large download (BENCH_BIG_MB, 512 MiB): MB/s, tunnel vs TLS
#   2. BENCH_STREAMS (100) concurrent downloads of BENCH_STREAM_MB (16 MiB)
#      each: aggregate MB/s, tunnel vs TLS and vs the single tunnel stream;
#      peak RSS (VmHWM) of the tunnel client and the relay
#   3. one 1 KiB request per new connection, BENCH_REQUESTS (2000) times:
#      p50 through the tunnel vs directly to nginx (plain HTTP)
# Throughputs: BENCH_ROUNDS (5) rounds, each of the four downloads back to
# back; the figures are the best of each, the ratios the medians of the
# rounds' ratios (a shared machine's speed drifts between rounds, less within).
#
#   bench/tunnel_bench.sh [build-dir]
# Targets: one download >= 70 % of TLS; 100 streams at least as high as one
# stream, memory bounded by the windows; p50 added < 1 ms.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
big_mb=${BENCH_BIG_MB:-512}
streams=${BENCH_STREAMS:-100}
stream_mb=${BENCH_STREAM_MB:-16}
requests=${BENCH_REQUESTS:-2000}
rounds=${BENCH_ROUNDS:-5}

command -v nginx >/dev/null || install_peers nginx-light
targets=(devcloud/corvelle-devrelay bench/corvelle-bench-tunnel-client bench/corvelle-bench-tunnel-visitor)
for t in "${targets[@]}"; do
  if [ ! -x "$build/$t" ]; then
    CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 ninja -C "$build" -j"${CORVELLE_JOBS:-1}" \
      corvelle-devrelay corvelle-bench-tunnel-client corvelle-bench-tunnel-visitor >/dev/null
    break
  fi
done
visitor="$build/bench/corvelle-bench-tunnel-visitor"

work=$(mktemp -d /tmp/corvelle-tunnel-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers read the files as another user
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$root/devcloud/make-relay-certs.sh" "$work/certs"
certs="$work/certs"
mkdir -p "$work/www"
head -c $((big_mb << 20)) /dev/urandom > "$work/www/big.bin"
head -c $((stream_mb << 20)) /dev/urandom > "$work/www/stream.bin"
head -c 1024 /dev/urandom > "$work/www/small.bin"

hport=$(free_port)
sport=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$hport;
    listen 127.0.0.1:$sport ssl;
    ssl_certificate $certs/relay.pem;
    ssl_certificate_key $certs/relay.key;
    ssl_protocols TLSv1.3;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$hport/small.bin" >/dev/null && break; sleep 0.05; done
curl -fs "http://127.0.0.1:$hport/small.bin" >/dev/null || { echo "nginx does not serve the files"; exit 1; }

echo '{"resources":{"bench":{"services":[{"id":1,"service_type_id":7,"subdomain":"bench","started":2}]}}}' \
  > "$work/state.json"
"$build/devcloud/corvelle-devrelay" --state "$work/state.json" --cert "$certs/relay.pem" \
  --key "$certs/relay.key" --ca "$certs/ca.pem" --tunnel 127.0.0.1:0 --visitors 127.0.0.1:0 \
  --port-file "$work/relay-ports" >/dev/null 2>"$work/relay.log" &
relay_pid=$!
pids+=($relay_pid)
for _ in $(seq 100); do [ -s "$work/relay-ports" ] && break; sleep 0.05; done
read -r tport vport < "$work/relay-ports"
"$build/bench/corvelle-bench-tunnel-client" "127.0.0.1:$tport" "$certs/ca.pem" "$certs/node.pem" \
  "$certs/node.key" bench "$hport" >"$work/client.out" 2>"$work/client.log" &
client_pid=$!
pids+=($client_pid)
for _ in $(seq 100); do grep -q connected "$work/client.out" 2>/dev/null && break; sleep 0.05; done
grep -q connected "$work/client.out" || { echo "tunnel client did not connect:"; cat "$work/client.log"; exit 1; }

tunnel_host="bench.localhost:$vport"
# rounds N: N rounds of four downloads back to back (one big file through
# the tunnel and over TLS, then the many streams both ways; the order turns
# each round), so that the figures compared within a round see the machine
# in the same state. Prints each figure's best MB/s, then the medians of the
# rounds' ratios in %: tunnel/TLS for one download, tunnel/TLS for the
# streams, and the streams through the tunnel against one download through it;
# last the medians of the local timer interrupts during one download, tunnel
# and TLS (see timer_irqs).
rounds() {
  local n=$1 i j t0
  local -a order=(tun1 tls1 tunN tlsN) tun1s=() tls1s=() tunNs=() tlsNs=() r1=() rN=() rS=()
  local -a tunIrqs=() tlsIrqs=()
  local -A got
  for i in $(seq "$n"); do
    for j in 0 1 2 3; do
      case ${order[$(((i + j) % 4))]} in
        tun1)
          t0=$(timer_irqs)
          got[tun1]=$(mbps "$vport" "$tunnel_host" /big.bin 1)
          tunIrqs+=($(($(timer_irqs) - t0)))
          ;;
        tls1)
          t0=$(timer_irqs)
          got[tls1]=$(mbps "$sport" 127.0.0.1 /big.bin 1 "$certs/ca.pem")
          tlsIrqs+=($(($(timer_irqs) - t0)))
          ;;
        tunN) got[tunN]=$(mbps "$vport" "$tunnel_host" /stream.bin "$streams") ;;
        tlsN) got[tlsN]=$(mbps "$sport" 127.0.0.1 /stream.bin "$streams" "$certs/ca.pem") ;;
      esac
    done
    echo "round $i (MB/s): one download, tunnel ${got[tun1]} TLS ${got[tls1]};" \
      "$streams streams, tunnel ${got[tunN]} TLS ${got[tlsN]}" >&2
    tun1s+=("${got[tun1]}")
    tls1s+=("${got[tls1]}")
    tunNs+=("${got[tunN]}")
    tlsNs+=("${got[tlsN]}")
    r1+=("$(pct "${got[tun1]}" "${got[tls1]}")")
    rN+=("$(pct "${got[tunN]}" "${got[tlsN]}")")
    rS+=("$(pct "${got[tunN]}" "${got[tun1]}")")
  done
  echo "$(best "${tun1s[@]}") $(best "${tls1s[@]}") $(best "${tunNs[@]}") $(best "${tlsNs[@]}")" \
    "$(median "${r1[@]}") $(median "${rN[@]}") $(median "${rS[@]}")" \
    "$(median "${tunIrqs[@]}") $(median "${tlsIrqs[@]}")"
}
# Local timer interrupts so far, all CPUs. With a congestion control that
# paces (BBR), the kernel sends each segment the origin queued for a reader
# slower than the pacing rate from a timer; such interrupts are costly on a
# virtual machine, and they land on the tunnel client, which reads the origin.
timer_irqs() { awk '/^ *LOC:/ {for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) s += $i} END {print s + 0}' /proc/interrupts; }
# mbps PORT HOST PATH STREAMS [CA]: the MB/s of one visitor download.
mbps() { "$visitor" download "$@" | awk '{print $3}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", 100 * a / b}'; }
best() { printf '%s\n' "$@" | sort -g | tail -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {printf "%.0f", a[int((NR + 1) / 2)]}'; }
hwm() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }

# Warm up both paths once.
"$visitor" download "$vport" "$tunnel_host" /stream.bin 1 >/dev/null
"$visitor" download "$sport" 127.0.0.1 /stream.bin 1 "$certs/ca.pem" >/dev/null

read -r tun1 tls1 tunN tlsN med1 medN medS tunIrq tlsIrq < <(rounds "$rounds")
client_hwm=$(hwm "$client_pid")
relay_hwm=$(hwm "$relay_pid")
read -r tun_p50 tun_p90 < <("$visitor" latency "$vport" "$tunnel_host" /small.bin "$requests")
read -r dir_p50 dir_p90 < <("$visitor" latency "$hport" 127.0.0.1 /small.bin "$requests")
added=$(awk -v a="$tun_p50" -v b="$dir_p50" 'BEGIN {printf "%.0f", a - b}')

cat <<OUT
Tunnel benchmark ($(nproc) cores, loopback; $rounds rounds; peer: nginx $(nginx -v 2>&1 | sed 's/.*\///') over TLS 1.3)
                                 tunnel best   peer best     tunnel/peer, median of the rounds
one ${big_mb} MiB download (MB/s)     $(printf '%-13s %-13s %-8s' "$tun1" "$tls1" "$med1 %") target >= 70 %
$streams x ${stream_mb} MiB downloads (MB/s)  $(printf '%-13s %-13s %-8s' "$tunN" "$tlsN" "$medN %") through the tunnel vs one download through it: $medS % (target >= 100 %)
peak RSS: tunnel client $client_hwm, relay $relay_hwm (window bound: $streams x 256 KiB = $((streams / 4)) MiB per side)
p50 of one 1 KiB request (us)    $(printf '%-13s %-13s' "$tun_p50" "$dir_p50") added ${added} us (target < 1000); p90 $tun_p90 vs $dir_p90
TCP congestion control: $(cat /proc/sys/net/ipv4/tcp_congestion_control); local timer interrupts during one download (median): tunnel $tunIrq, TLS $tlsIrq
OUT
