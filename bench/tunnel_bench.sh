#!/usr/bin/env bash
# Downloads from the real Process through its tunnel and the stand-in relay,
# against nginx over TLS, all on loopback, in one run.
#
#   tunnel: visitor (plain HTTP) -> corvelle-devrelay -> TLS + yamux ->
#           Process's tunnel client -> Process's HTTP server (GET /api/raw
#           with X-Auth); Process started through the stand-in cloud
#           (bench/node.py --relay), as deployed
#   peer:   visitor -> nginx over TLS 1.3 (as many workers as cores, the same
#           certificate kind, RSA 2048) serving the same files
# Both visitors are corvelle-bench-tunnel-visitor.
#
#   1. one large download (BENCH_BIG_MB, 256 MiB): MB/s, tunnel vs TLS
#   2. BENCH_STREAMS (100) concurrent downloads of BENCH_STREAM_MB (16 MiB)
#      each: aggregate MB/s, tunnel vs TLS and vs the single tunnel stream;
#      peak RSS (VmHWM) of Process and of the relay
#   3. one 1 KiB request per new connection, BENCH_REQUESTS (2000) times:
#      p50 through the relay vs directly to Process
# With the single downloads, the CPU time each side's programs spend on one
# (Process, relay and visitor; nginx's workers and visitor): on a machine
# whose cores all take part, the sums tell what the two paths cost.
# Throughputs: BENCH_ROUNDS (5) rounds, each of the four downloads back to
# back, the order turning each round; the figures are the medians of the
# rounds, the ratios the medians of the rounds' ratios.
#
#   bench/tunnel_bench.sh [build-dir]
# Targets: one download >= 100 % of TLS; 100 streams at least as high as one
# stream, memory bounded by the windows; p50 added < 1 ms.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
big_mb=${BENCH_BIG_MB:-256}
streams=${BENCH_STREAMS:-100}
stream_mb=${BENCH_STREAM_MB:-16}
requests=${BENCH_REQUESTS:-2000}
rounds=${BENCH_ROUNDS:-5}

command -v nginx >/dev/null || install_peers nginx-light
targets=(Process/Process devcloud/devcloud devcloud/corvelle-devrelay bench/corvelle-bench-tunnel-visitor)
for t in "${targets[@]}"; do
  if [ ! -x "$build/$t" ]; then
    CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 ninja -C "$build" -j"${CORVELLE_JOBS:-1}" \
      Process devcloud corvelle-devrelay corvelle-bench-tunnel-visitor >/dev/null
    break
  fi
done
visitor="$build/bench/corvelle-bench-tunnel-visitor"

work=$(mktemp -d /tmp/corvelle-tunnel-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers read the files as another user
pids=()
trap 'stop_pids; rm -rf "$work"' EXIT

start_node "$build" --relay
certs=$BENCH_CERTS
mkdir -p "$work/www"
head -c $((big_mb << 20)) /dev/urandom > "$work/www/big.bin"
head -c $((stream_mb << 20)) /dev/urandom > "$work/www/stream.bin"
head -c 1024 /dev/urandom > "$work/www/small.bin"
for f in big.bin stream.bin small.bin; do
  ln "$work/www/$f" "$BENCH_FILES/$f" 2>/dev/null || cp "$work/www/$f" "$BENCH_FILES/$f"
done
export VISITOR_HEADER="X-Auth: $BENCH_TOKEN"  # nginx ignores it

sport=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  server {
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
nginx_pid=$!
for _ in $(seq 100); do
  curl -fs --cacert "$certs/ca.pem" "https://127.0.0.1:$sport/small.bin" >/dev/null && break
  sleep 0.05
done
curl -fs --cacert "$certs/ca.pem" "https://127.0.0.1:$sport/small.bin" >/dev/null ||
  { echo "nginx does not serve the files"; exit 1; }
mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")
vport=$BENCH_RELAY_PORT
dport=${BENCH_URL##*:}

tunnel_host="$BENCH_HOST:$vport"
# rounds N: N rounds of four downloads back to back (one big file through
# the tunnel and over TLS, then the many streams both ways; the order turns
# each round), so that the figures compared within a round see the machine
# in the same state. Prints each figure's median MB/s, then the medians of the
# rounds' ratios in %: tunnel/TLS for one download, tunnel/TLS for the
# streams, and the streams through the tunnel against one download through it;
# last the medians of the local timer interrupts during one download, tunnel
# and TLS (see timer_irqs).
rounds() {
  local n=$1 i j t0
  local -a order=(tun1 tls1 tunN tlsN) tun1s=() tls1s=() tunNs=() tlsNs=() r1=() rN=() rS=()
  local -a tunIrqs=() tlsIrqs=() procCpu=() relayCpu=() tunVisitorCpu=() nginxCpu=() tlsVisitorCpu=()
  local p0 r0 n0 vcpu
  local -A got
  for i in $(seq "$n"); do
    for j in 0 1 2 3; do
      case ${order[$(((i + j) % 4))]} in
        tun1)
          t0=$(timer_irqs)
          p0=$(ticks "$BENCH_PROCESS_PID") r0=$(ticks "$BENCH_RELAY_PID")
          read -r _ _ got[tun1] vcpu < <("$visitor" download "$vport" "$tunnel_host" /api/raw/big.bin 1)
          tunIrqs+=($(($(timer_irqs) - t0)))
          procCpu+=($(ms_since "$p0" "$BENCH_PROCESS_PID"))
          relayCpu+=($(ms_since "$r0" "$BENCH_RELAY_PID"))
          tunVisitorCpu+=($(ms_of "$vcpu"))
          ;;
        tls1)
          t0=$(timer_irqs)
          n0=$(ticks "${nginx_workers[@]}")
          read -r _ _ got[tls1] vcpu < <("$visitor" download "$sport" 127.0.0.1 /big.bin 1 "$certs/ca.pem")
          tlsIrqs+=($(($(timer_irqs) - t0)))
          nginxCpu+=($(ms_since "$n0" "${nginx_workers[@]}"))
          tlsVisitorCpu+=($(ms_of "$vcpu"))
          ;;
        tunN) got[tunN]=$(mbps "$vport" "$tunnel_host" /api/raw/stream.bin "$streams") ;;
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
  echo "$(median "${tun1s[@]}") $(median "${tls1s[@]}") $(median "${tunNs[@]}") $(median "${tlsNs[@]}")" \
    "$(median "${r1[@]}") $(median "${rN[@]}") $(median "${rS[@]}")" \
    "$(median "${tunIrqs[@]}") $(median "${tlsIrqs[@]}")" \
    "$(median "${procCpu[@]}") $(median "${relayCpu[@]}") $(median "${tunVisitorCpu[@]}")" \
    "$(median "${nginxCpu[@]}") $(median "${tlsVisitorCpu[@]}")"
}
# Local timer interrupts so far, all CPUs. With a congestion control that
# paces (BBR), the kernel sends each segment the origin queued for a reader
# slower than the pacing rate from a timer; such interrupts are costly on a
# virtual machine, and they land on the tunnel client, which reads the origin.
timer_irqs() { awk '/^ *LOC:/ {for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) s += $i} END {print s + 0}' /proc/interrupts; }
# ticks PID...: the CPU time the processes (all their threads) have used so
# far, in clock ticks.
ticks() { local p s=0; for p in "$@"; do s=$((s + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$s"; }
# ms_since TICKS PID...: the CPU milliseconds the processes have used since
# they had used TICKS.
ms_since() { echo $((($(ticks "${@:2}") - $1) * 1000 / $(getconf CLK_TCK))); }
# ms_of SECONDS: the same in milliseconds (the visitor reports seconds).
ms_of() { awk -v s="$1" 'BEGIN {printf "%.0f", s * 1000}'; }
# mbps PORT HOST PATH STREAMS [CA]: the MB/s of one visitor download.
mbps() { "$visitor" download "$@" | awk '{print $3}'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", 100 * a / b}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {printf "%.0f", a[int((NR + 1) / 2)]}'; }
hwm() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }

# Warm up both paths once.
"$visitor" download "$vport" "$tunnel_host" /api/raw/stream.bin 1 >/dev/null
"$visitor" download "$sport" 127.0.0.1 /stream.bin 1 "$certs/ca.pem" >/dev/null

read -r tun1 tls1 tunN tlsN med1 medN medS tunIrq tlsIrq procMs relayMs tunVisMs nginxMs tlsVisMs \
  < <(rounds "$rounds")
process_hwm=$(hwm "$BENCH_PROCESS_PID")
relay_hwm=$(hwm "$BENCH_RELAY_PID")
read -r tun_p50 tun_p90 < <("$visitor" latency "$vport" "$tunnel_host" /api/raw/small.bin "$requests")
read -r dir_p50 dir_p90 < <("$visitor" latency "$dport" 127.0.0.1 /api/raw/small.bin "$requests")
added=$(awk -v a="$tun_p50" -v b="$dir_p50" 'BEGIN {printf "%.0f", a - b}')

cat <<OUT
Tunnel benchmark ($(nproc) cores, loopback; $rounds rounds; peer: nginx $(nginx -v 2>&1 | sed 's/.*\///') over TLS 1.3, $(nproc) workers)
                                 Process via relay  nginx TLS   via relay/TLS, median of the rounds
one ${big_mb} MiB download (MB/s)     $(printf '%-18s %-11s %-8s' "$tun1" "$tls1" "$med1 %") target >= 100 %
$streams x ${stream_mb} MiB downloads (MB/s)  $(printf '%-18s %-11s %-8s' "$tunN" "$tlsN" "$medN %") through the tunnel vs one download through it: $medS % (target >= 100 %)
(MB/s: medians of the rounds)
peak RSS: Process $process_hwm, relay $relay_hwm (window bound: $streams x 256 KiB = $((streams / 4)) MiB per side)
p50 of one 1 KiB GET /api/raw (us): via the relay $tun_p50, directly to Process $dir_p50, added ${added} us (target < 1000); p90 $tun_p90 vs $dir_p90
local timer interrupts during one download (median): tunnel $tunIrq, TLS $tlsIrq
CPU ms for one download (medians): tunnel: Process $procMs + relay $relayMs + visitor $tunVisMs = $((procMs + relayMs + tunVisMs));\
 TLS: nginx $nginxMs + visitor $tlsVisMs = $((nginxMs + tlsVisMs)) ($(nproc) cores)
OUT
machine_state
