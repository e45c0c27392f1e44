#!/usr/bin/env bash
# File operations against peers on the same files, in the same run:
#   - listing a folder of 10,000 files (with type detection), and of the same
#     files with 500 sub-folders, through the real Process against nginx's
#     JSON autoindex of the same folder (bench/listing_bench.py: alternating
#     rounds, medians);                                        target <= 1.2x nginx's time
#   - search over a tree of 100,000 files against GNU find -path for the
#     same term;                                               target <= 1.5x find's time
#   - upload (PUT) of 1 GiB against apache2 mod_dav;           target >= 80 % of its throughput
#     (only when apache2 is installed or BENCH_UPLOAD=1 installs it).
# Search and upload go to the real Process as deployed (bench/node.py).
# Each time is the median of several runs, with warm caches.
#
#   bench/fm_files_bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
runs=${BENCH_RUNS:-7}

need=()
command -v nginx >/dev/null || need+=(nginx-light)
if [ "${BENCH_UPLOAD:-0}" = 1 ] && ! command -v apache2 >/dev/null; then need+=(apache2); fi
install_peers "${need[@]}"
[ -x "$build/Process/Process" ] && [ -x "$build/devcloud/devcloud" ] ||
  "$root/scripts/build.sh" "$build"

/usr/bin/python3 "$root/bench/listing_bench.py" "$build"

work=$(mktemp -d /tmp/corvelle-files-bench-XXXXXX)
# Started as root, apache serves as an unprivileged user: it must be able to
# reach its folder.
chmod 755 "$work"
pids=()
trap 'stop_pids; rm -rf "$work"' EXIT

# The real Process as deployed (bench/node.py), serving BENCH_FILES.
start_node "$build"
files=$BENCH_FILES
ours=$BENCH_URL
token=$BENCH_TOKEN

# 100,000 files in a tree.
/usr/bin/python3 - "$files" <<'PY'
import os, sys
base = sys.argv[1]
for d in range(100):
    os.makedirs(f"{base}/tree/dir-{d}/sub")
    for i in range(1000):
        where = "sub" if i % 2 else ""
        with open(f"{base}/tree/dir-{d}/{where}/item-{d}-{i}.txt", "wb"):
            pass
PY

get() { curl -fs -o /dev/null "$@"; }
report() {  # name ours peer peer-name target-text
  /usr/bin/python3 -c "
ours, peer = float('$2'), float('$3')
print(f'$1:')
print(f'  file manager: {ours*1000:8.1f} ms')
print(f'  $4: {peer*1000:8.1f} ms')
print(f'  ratio: {ours/peer:.2f}x ($5)')"
}

term=item-42-1
ours_hits=$(curl -fs -H "X-Auth: $token" "$ours/api/search/tree?query=$term" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
find_hits=$(cd "$files" && find tree -path "*$term*" | wc -l)
[ "$ours_hits" = "$find_hits" ] || { echo "hits differ: $ours_hits vs $find_hits"; exit 1; }
ours_search=$(median get -H "X-Auth: $token" "$ours/api/search/tree?query=$term")
find_search=$(median bash -c "cd '$files' && find tree -path '*$term*'")
report "search over 100,000 files ($ours_hits hits)" "$ours_search" "$find_search" "GNU find -path" "target <= 1.5x"

if command -v apache2 >/dev/null; then
  size_mb=${BENCH_UPLOAD_SIZE_MB:-1024}
  head -c "${size_mb}M" /dev/urandom > "$work/upload.bin"
  mkdir -p "$work/dav"
  start_apache_dav "$work" "$work/dav"
  aport=$apache_port
  up() { curl -fs -o /dev/null -T "$work/upload.bin" "$@"; }
  # A user who may write files, as the front end's users do.
  curl -fs -o /dev/null -X POST -H "X-Auth: $token" "$ours/api/users" -d '{"what":"user","which":[],
    "data":{"username":"writer","password":"bench-password","scope":".","perm":{"create":true,"modify":true}}}'
  writer=$(curl -fs -X POST "$ours/api/login" -d '{"username":"writer","password":"bench-password"}')
  ours_up=$(median up -H "X-Auth: $writer" "$ours/api/resources/upload.bin")
  dav_up=$(median up "http://127.0.0.1:$aport/upload.bin")
  # A failed upload would be timed as a fast one.
  cmp -s "$work/upload.bin" "$files/upload.bin" || { echo "our upload differs"; exit 1; }
  cmp -s "$work/upload.bin" "$work/dav/upload.bin" || { echo "apache's upload differs"; exit 1; }
  /usr/bin/python3 -c "
mb = $size_mb
ours, dav = float('$ours_up'), float('$dav_up')
print(f'upload (PUT) of {mb} MiB:')
print(f'  file manager: {mb/ours:8.0f} MiB/s')
print(f'  apache2 mod_dav: {mb/dav:8.0f} MiB/s')
print(f'  ratio: {dav/ours*100:.0f} % (target >= 80 %)')"
fi
