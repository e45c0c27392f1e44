#!/usr/bin/env bash
# Archive downloads of the real Process against peers on the same tree.
#
# Process runs as deployed (the stand-in cloud on loopback, no relay) and
# serves a ~500 MB mixed tree (text, random data, already-compressed files in
# 40 directories). Each round times, one after the other:
#   - tar.gz: curl GET /api/raw/tree?algo=targz with X-Auth, then
#     `tar cf - tree | pigz -p $(nproc)` and `bsdtar -czf - tree`;
#   - ZIP: curl GET /api/raw/tree?algo=zip, then `bsdtar --format zip -cf - tree`;
#   - with BENCH_XZ=1, tar.xz: curl GET /api/raw/tree?algo=tarxz, then
#     `tar cf - tree | xz -1 -T $(nproc)` (the preset Process uses);
#   - with BENCH_BZIP2=1, tar.bz2: curl GET /api/raw/tree?algo=tarbz2, then
#     `tar cf - tree | lbzip2 -6 -n $(nproc)` (the level Process uses).
# Timed outputs go to /dev/null; the tar.gz sizes of ours and pigz are printed
# too. Medians of the rounds are printed with the ratio
# (the peer's time over ours: above 1, we are faster), the machine's load and
# its TCP congestion control. Target: tar.gz >= 1.0x pigz, ZIP >= 1.0x bsdtar.
#
#   bench/fm_archive_bench.sh [build-dir]
#   BENCH_RUNS=5         rounds (at least 5 for a figure worth reporting)
#   BENCH_PROCESS=path   another Process binary to measure instead of the build's
#   BENCH_BASELINE=path  a second Process binary (e.g. an older build) timed for
#                        tar.gz in the same rounds, on the same tree
#   BENCH_ZIP=0          leave the ZIP rows out
#   BENCH_XZ=1           add the tar.xz rows
#   BENCH_BZIP2=1        add the tar.bz2 rows
#   BENCH_DIRS=40        directories of ~12.5 MB in the tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
runs=${BENCH_RUNS:-5}
process=${BENCH_PROCESS:-$build/Process/Process}
py=/usr/bin/python3

need=()
command -v bsdtar >/dev/null || need+=(libarchive-tools)
command -v pigz >/dev/null || need+=(pigz)
[ "${BENCH_BZIP2:-0}" = 0 ] || command -v lbzip2 >/dev/null || need+=(lbzip2)
install_peers "${need[@]}"
[ -x "$process" ] && [ -x "$build/devcloud/devcloud" ] || "$root/scripts/build.sh" "$build"

work=$(mktemp -d /tmp/corvelle-archive-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

machine=$(printf 'a%.0s' $(seq 32))
suffix=.bench.test
"$build/devcloud/devcloud" --state "$work/state.json" --listen 127.0.0.1:0 \
  --port-file "$work/cloud-port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/cloud-port" ] && break; sleep 0.05; done
cloud=http://127.0.0.1:$(cat "$work/cloud-port")
service_id=$(curl -fsS -X POST -H 'Content-Type: application/json' \
  -d '{"service_type_id": 7, "name": "bench", "subdomain": "bench"}' \
  "$cloud/_devcloud/resource/$machine/services" | $py -c 'import json,sys; print(json.load(sys.stdin)["id"])')

files=$work/data/bench$suffix
mkdir -p "$files/tree"
# The mixed tree: a third text, a third random data, a third random data
# named as JPEG (stored, not deflated, in ZIP).
$py - "$files/tree" "${BENCH_DIRS:-40}" <<'PY'
import os, random, sys
random.seed(1)
base = sys.argv[1]
words = [b"alpha", b"beta", b"gamma", b"delta", b"file", b"manager", b"stream", b"archive"]
total = 0
for d in range(int(sys.argv[2])):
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
PY
tree_bytes=$(du -sb "$files/tree" | cut -f1)

echo "$machine" > "$work/machine-id"
# start_process NAME BINARY: starts a Process on the tree, sets $ours_url.
start_process() {
  mkdir -p "$work/install-$1"
  cp "$2" "$work/install-$1/Process"
  (cd "$work/install-$1" && exec env CORVELLE_MACHINE_ID_FILE="$work/machine-id" \
    CORVELLE_CLOUD_API_URL="$cloud" CORVELLE_RELAY_ENDPOINTS= \
    CORVELLE_CLOUD_DOMAIN_SUFFIX="$suffix" CORVELLE_ADMIN_PASSWORD=bench-password \
    ./Process "$service_id" "$work/data" "$work/db-$1" >"$work/process-$1.log" 2>&1) &
  pids+=($!)
  local port=
  for _ in $(seq 400); do
    port=$(grep -o 'Listening on [^" ]*' "$work/process-$1.log" | head -1 | sed 's/.*://' || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "Process did not start:" >&2; tail -5 "$work/process-$1.log" >&2; exit 1; }
  ours_url=http://127.0.0.1:$port
}
start_process ours "$process"
ours=$ours_url
token=$(curl -fsS -X POST "$ours/api/login" -d '{"username":"admin","password":"bench-password"}')
if [ -n "${BENCH_BASELINE:-}" ]; then
  start_process base "$BENCH_BASELINE"
  base=$ours_url
  base_token=$(curl -fsS -X POST "$base/api/login" -d '{"username":"admin","password":"bench-password"}')
fi

ours_targz() { curl -fsS -H "X-Auth: $token" -o /dev/null "$ours/api/raw/tree?algo=targz"; }
base_targz() { curl -fsS -H "X-Auth: $base_token" -o /dev/null "$base/api/raw/tree?algo=targz"; }
ours_zip() { curl -fsS -H "X-Auth: $token" -o /dev/null "$ours/api/raw/tree?algo=zip"; }
ours_tarxz() { curl -fsS -H "X-Auth: $token" -o /dev/null "$ours/api/raw/tree?algo=tarxz"; }
base_tarxz() { curl -fsS -H "X-Auth: $base_token" -o /dev/null "$base/api/raw/tree?algo=tarxz"; }
ours_tarbz2() { curl -fsS -H "X-Auth: $token" -o /dev/null "$ours/api/raw/tree?algo=tarbz2"; }
base_tarbz2() { curl -fsS -H "X-Auth: $base_token" -o /dev/null "$base/api/raw/tree?algo=tarbz2"; }
lbzip2_tarbz2() { (cd "$files" && tar cf - tree | lbzip2 -6 -n "$(nproc)" > /dev/null); }
xz_tarxz() { (cd "$files" && tar cf - tree | xz -1 -T "$(nproc)" > /dev/null); }
pigz_targz() { (cd "$files" && tar cf - tree | pigz -p "$(nproc)" > /dev/null); }
bsdtar_targz() { (cd "$files" && bsdtar -czf - tree > /dev/null); }
bsdtar_zip() { (cd "$files" && bsdtar --format zip -cf - tree > /dev/null); }

# Both sides must produce a whole archive of the same files before anything
# is timed (this also brings the tree into the page cache for everyone).
curl -fsS -H "X-Auth: $token" "$ours/api/raw/tree?algo=targz" | gzip -t
[ "$(curl -fsS -H "X-Auth: $token" "$ours/api/raw/tree?algo=targz" | tar tzf - | grep -c '^tree/.*[^/]$')" \
  = "$(cd "$files" && tar cf - tree | pigz | tar tzf - | grep -c '^tree/.*[^/]$')" ]
pigz_targz; bsdtar_targz
# The sizes, so that speed is never bought with a worse ratio unseen.
ours_gz_bytes=$(curl -fsS -H "X-Auth: $token" "$ours/api/raw/tree?algo=targz" | wc -c)
pigz_gz_bytes=$(cd "$files" && tar cf - tree | pigz -p "$(nproc)" | wc -c)
[ "${BENCH_ZIP:-1}" = 0 ] || { ours_zip; bsdtar_zip; }
[ -z "${BENCH_BASELINE:-}" ] || base_targz
if [ "${BENCH_XZ:-0}" = 1 ]; then
  curl -fsS -H "X-Auth: $token" "$ours/api/raw/tree?algo=tarxz" | xz -t
  [ -z "${BENCH_BASELINE:-}" ] || base_tarxz
fi
if [ "${BENCH_BZIP2:-0}" = 1 ]; then
  curl -fsS -H "X-Auth: $token" "$ours/api/raw/tree?algo=tarbz2" | bzip2 -t
  [ -z "${BENCH_BASELINE:-}" ] || base_tarbz2
fi

declare -A times
timed() {
  local t0 t1
  t0=$(date +%s%N); "$1"; t1=$(date +%s%N)
  times[$1]+="$(( t1 - t0 )) "
  printf ' %s %.2f s' "$1" "$(( t1 - t0 ))e-9" >&2
}
for round in $(seq "$runs"); do
  printf 'round %s:' "$round" >&2
  timed ours_targz
  [ -z "${BENCH_BASELINE:-}" ] || timed base_targz
  timed pigz_targz
  timed bsdtar_targz
  if [ "${BENCH_XZ:-0}" = 1 ]; then
    timed ours_tarxz
    [ -z "${BENCH_BASELINE:-}" ] || timed base_tarxz
    timed xz_tarxz
  fi
  if [ "${BENCH_BZIP2:-0}" = 1 ]; then
    timed ours_tarbz2
    [ -z "${BENCH_BASELINE:-}" ] || timed base_tarbz2
    timed lbzip2_tarbz2
  fi
  if [ "${BENCH_ZIP:-1}" != 0 ]; then
    timed ours_zip
    timed bsdtar_zip
  fi
  echo >&2
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR]=$1} END {printf "%.3f\n", a[int((NR+1)/2)] / 1e9}'; }
row() {  # label ours-key peer-key peer-name
  local o p
  o=$(median "${times[$2]}") p=$(median "${times[$3]}")
  $py -c "
b=$tree_bytes
print(f'$1: Process {$o:.2f} s ({b/$o/1e6:.0f} MB/s), $4 {$p:.2f} s ({b/$p/1e6:.0f} MB/s), ratio {$p/$o:.2f}x')"
}
echo "Archives of a $((tree_bytes / 1000000)) MB tree, medians of $runs alternating rounds ($(nproc) cores):"
row "tar.gz" ours_targz pigz_targz "tar | pigz -p $(nproc)"
row "tar.gz" ours_targz bsdtar_targz "bsdtar -czf"
$py -c "print(f'tar.gz size: Process {$ours_gz_bytes/1e6:.1f} MB, pigz {$pigz_gz_bytes/1e6:.1f} MB ({100*$ours_gz_bytes/$pigz_gz_bytes:.2f} % of pigz)')"
[ -z "${BENCH_BASELINE:-}" ] || row "tar.gz" ours_targz base_targz "baseline Process"
if [ "${BENCH_XZ:-0}" = 1 ]; then
  row "tar.xz" ours_tarxz xz_tarxz "tar | xz -1 -T $(nproc)"
  [ -z "${BENCH_BASELINE:-}" ] || row "tar.xz" ours_tarxz base_tarxz "baseline Process"
fi
if [ "${BENCH_BZIP2:-0}" = 1 ]; then
  row "tar.bz2" ours_tarbz2 lbzip2_tarbz2 "tar | lbzip2 -6 -n $(nproc)"
  [ -z "${BENCH_BASELINE:-}" ] || row "tar.bz2" ours_tarbz2 base_tarbz2 "baseline Process"
fi
[ "${BENCH_ZIP:-1}" = 0 ] || row "ZIP   " ours_zip bsdtar_zip "bsdtar --format zip"
echo "targets: tar.gz >= 1.0x pigz, ZIP >= 1.0x bsdtar, tar.xz and tar.bz2 >= 1.0x their parallel peers"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); congestion control: $(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || echo unknown)"
