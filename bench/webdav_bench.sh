#!/usr/bin/env bash
# The WebDAV server of the real Process (started through the stand-in cloud,
# bench/node.py; /sync/ with basic authentication) against apache2 mod_dav
# (without authentication) on the same files, in the same run:
#   - GET of a 1 GiB file;                        target >= 80 % of apache's throughput
#   - PUT of a 1 GiB file;                        target >= 80 % of apache's throughput
#   - PROPFIND (Depth: 1) on a directory of 10,000 files, with the body
#     clients send, naming the properties they show; target <= 2x apache's time
# Each row runs ours and apache alternately, BENCH_ROUNDS (5) rounds with
# warm caches, the order turning every round; medians and ratio are printed.
#
#   bench/webdav_bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
rounds=${BENCH_ROUNDS:-5}
size_mb=${BENCH_SIZE_MB:-1024}
entries=${BENCH_ENTRIES:-10000}

command -v apache2 >/dev/null || install_peers apache2
[ -x "$build/Process/Process" ] && [ -x "$build/devcloud/devcloud" ] || "$root/scripts/build.sh" "$build"

work=$(mktemp -d /tmp/corvelle-webdav-bench-XXXXXX)
pids=()
trap 'stop_pids; rm -rf "$work"' EXIT
start_node "$build"
files="$work/files"
head -c "${size_mb}M" /dev/urandom > "$work/upload.bin"
# The same data in both servers' folders.
for dir in "$files" "$BENCH_FILES"; do
  mkdir -p "$dir/list"
  cp "$work/upload.bin" "$dir/big.bin"
  /usr/bin/python3 - "$dir/list" "$entries" <<'PY'
import sys
base, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(f"{base}/file-{i}.txt", "wb") as f:
        f.write(b"some text\n" * (i % 7))
PY
done
ours="$BENCH_URL/sync"
start_apache_dav "$work" "$files"
theirs="http://127.0.0.1:$apache_port"

get() { curl -fs -o /dev/null "$@"; }
put() { curl -fs -o /dev/null -T "$work/upload.bin" "$@"; }
# What file managers and mounted drives ask of each entry.
cat > "$work/propfind-body.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/><D:getcontenttype/><D:displayname/><D:quota-available-bytes/><D:quota-used-bytes/></D:prop></D:propfind>
XML
propfind() {
  curl -fs -o "$work/propfind.xml" -X PROPFIND -H "Depth: 1" \
    -H "Content-Type: application/xml; charset=utf-8" --data-binary @"$work/propfind-body.xml" "$@"
}
auth=(-u "$BENCH_DAV_USER:$BENCH_DAV_PASSWORD")

# alternate CMD-OURS... -- CMD-PEER...: runs both, warmed up once, each
# BENCH_ROUNDS times, the order turning every round; prints their medians.
alternate() {
  local -a ours_cmd=() peer_cmd=() o=() p=()
  while [ "$1" != -- ]; do ours_cmd+=("$1"); shift; done
  shift
  peer_cmd=("$@")
  "${ours_cmd[@]}" >/dev/null; "${peer_cmd[@]}" >/dev/null  # warm-up
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) = 1 ]; then
      o+=("$(seconds "${ours_cmd[@]}")"); p+=("$(seconds "${peer_cmd[@]}")")
    else
      p+=("$(seconds "${peer_cmd[@]}")"); o+=("$(seconds "${ours_cmd[@]}")")
    fi
  done
  echo "rounds (s): corvelle ${o[*]}; apache ${p[*]}" >&2
  echo "$(median_of "${o[@]}") $(median_of "${p[@]}")"
}

throughput() {  # name ours peer
  /usr/bin/python3 -c "
mb, ours, peer = $size_mb, float('$2'), float('$3')
print(f'$1 of {mb} MiB (medians of $rounds alternating rounds):')
print(f'  corvelle: {mb/ours:8.0f} MiB/s')
print(f'  apache2 mod_dav: {mb/peer:8.0f} MiB/s')
print(f'  ratio: {peer/ours*100:.0f} % (target >= 80 %)')"
}

# A failing request would be timed as a fast one: each answer is checked once.
size_of() { curl -fs -o /dev/null -w '%{size_download}' "$@"; }
[ "$(size_of "${auth[@]}" "$ours/big.bin")" = $((size_mb * 1048576)) ] || { echo "our GET failed"; exit 1; }
[ "$(size_of "$theirs/big.bin")" = $((size_mb * 1048576)) ] || { echo "apache's GET failed"; exit 1; }
read -r ours_get dav_get < <(alternate get "${auth[@]}" "$ours/big.bin" -- get "$theirs/big.bin")
throughput "GET" "$ours_get" "$dav_get"

read -r ours_put dav_put < <(alternate put "${auth[@]}" "$ours/up-ours.bin" -- put "$theirs/up-apache.bin")
cmp -s "$work/upload.bin" "$BENCH_FILES/up-ours.bin" || { echo "our upload differs"; exit 1; }
cmp -s "$work/upload.bin" "$files/up-apache.bin" || { echo "apache's upload differs"; exit 1; }
throughput "PUT" "$ours_put" "$dav_put"

count() { grep -o "<[A-Za-z]*:response[ >]" "$work/propfind.xml" | wc -l; }
propfind "${auth[@]}" "$ours/list/"; ours_n=$(count)
propfind "$theirs/list/"; dav_n=$(count)
[ "$ours_n" = $((entries + 1)) ] && [ "$dav_n" = "$ours_n" ] || { echo "responses: $ours_n and $dav_n"; exit 1; }
read -r ours_pf dav_pf < <(alternate propfind "${auth[@]}" "$ours/list/" -- propfind "$theirs/list/")
/usr/bin/python3 -c "
ours, peer = float('$ours_pf'), float('$dav_pf')
print('PROPFIND depth 1 on $entries entries, 8 named properties ($ours_n responses; medians of $rounds alternating rounds):')
print(f'  corvelle: {ours*1000:8.1f} ms')
print(f'  apache2 mod_dav: {peer*1000:8.1f} ms')
print(f'  ratio: {ours/peer:.2f}x (target <= 2x)')"
machine_state
