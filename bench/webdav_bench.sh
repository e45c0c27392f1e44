#!/usr/bin/env bash
# The WebDAV server against apache2 mod_dav on the same files, in the same run:
#   - GET of a 1 GiB file;                        target >= 80 % of apache's throughput
#   - PUT of a 1 GiB file;                        target >= 80 % of apache's throughput
#   - PROPFIND (Depth: 1, all properties) on a directory of 10,000 files;
#                                                 target <= 2x apache's time
# Both servers serve one directory; ours runs as corvelle-dav-test-server
# (basic authentication), apache without authentication. Each figure is the
# median of several runs, with warm caches.
#
#   bench/webdav_bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
runs=${BENCH_RUNS:-5}
size_mb=${BENCH_SIZE_MB:-1024}
entries=${BENCH_ENTRIES:-10000}

command -v apache2 >/dev/null || install_peers apache2
server=$build/Process/vantor/corvelle-dav-test-server
[ -x "$server" ] || "$root/scripts/build.sh" "$build"

work=$(mktemp -d /tmp/corvelle-webdav-bench-XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
files="$work/files"
mkdir -p "$files/list"
head -c "${size_mb}M" /dev/urandom > "$work/upload.bin"
cp "$work/upload.bin" "$files/big.bin"
python3 - "$files/list" "$entries" <<'PY'
import sys
base, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(f"{base}/file-{i}.txt", "wb") as f:
        f.write(b"some text\n" * (i % 7))
PY

"$server" "$files" "$work/port" bench secret 2>"$work/ours.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
ours="http://127.0.0.1:$(cat "$work/port")/sync"
start_apache_dav "$work" "$files"
theirs="http://127.0.0.1:$apache_port"

get() { curl -fs -o /dev/null "$@"; }
put() { curl -fs -o /dev/null -T "$work/upload.bin" "$@"; }
propfind() { curl -fs -o "$work/propfind.xml" -X PROPFIND -H "Depth: 1" "$@"; }
auth=(-u bench:secret)

throughput() {  # name ours peer
  python3 -c "
mb, ours, peer = $size_mb, float('$2'), float('$3')
print(f'$1 of {mb} MiB:')
print(f'  corvelle: {mb/ours:8.0f} MiB/s')
print(f'  apache2 mod_dav: {mb/peer:8.0f} MiB/s')
print(f'  ratio: {peer/ours*100:.0f} % (target >= 80 %)')"
}

# A failing request would be timed as a fast one: each answer is checked once.
size_of() { curl -fs -o /dev/null -w '%{size_download}' "$@"; }
[ "$(size_of "${auth[@]}" "$ours/big.bin")" = $((size_mb * 1048576)) ] || { echo "our GET failed"; exit 1; }
[ "$(size_of "$theirs/big.bin")" = $((size_mb * 1048576)) ] || { echo "apache's GET failed"; exit 1; }
ours_get=$(median get "${auth[@]}" "$ours/big.bin")
dav_get=$(median get "$theirs/big.bin")
throughput "GET" "$ours_get" "$dav_get"

ours_put=$(median put "${auth[@]}" "$ours/up-ours.bin")
dav_put=$(median put "$theirs/up-apache.bin")
cmp -s "$work/upload.bin" "$files/up-ours.bin" || { echo "our upload differs"; exit 1; }
cmp -s "$work/upload.bin" "$files/up-apache.bin" || { echo "apache's upload differs"; exit 1; }
throughput "PUT" "$ours_put" "$dav_put"

count() { grep -o "<[A-Za-z]*:response[ >]" "$work/propfind.xml" | wc -l; }
propfind "${auth[@]}" "$ours/list/"; ours_n=$(count)
propfind "$theirs/list/"; dav_n=$(count)
[ "$ours_n" = $((entries + 1)) ] && [ "$dav_n" = "$ours_n" ] || { echo "responses: $ours_n and $dav_n"; exit 1; }
ours_pf=$(median propfind "${auth[@]}" "$ours/list/")
dav_pf=$(median propfind "$theirs/list/")
python3 -c "
ours, peer = float('$ours_pf'), float('$dav_pf')
print('PROPFIND depth 1 on $entries entries ($ours_n responses):')
print(f'  corvelle: {ours*1000:8.1f} ms')
print(f'  apache2 mod_dav: {peer*1000:8.1f} ms')
print(f'  ratio: {ours/peer:.2f}x (target <= 2x)')"
