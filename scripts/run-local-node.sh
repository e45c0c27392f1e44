#!/usr/bin/env bash
# Builds Corvelle and runs a complete local node against the project's
# stand-in cloud, all under ./run (nothing is written outside it):
#   run/cloud-state.json   the stand-in cloud's state (edit it while it runs)
#   run/node/install/      Service, Process and conf/ as they would be installed
#   run/node/db/           database directory
#   run/node/data/         data directory (served and synchronised folders)
# Stop with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cloud_port=${CORVELLE_LOCAL_CLOUD_PORT:-8780}

scripts/install-deps.sh
scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

run="$root/run"
node="$run/node"
mkdir -p "$node/install/conf" "$node/db" "$node/data"
cp -f build/Service/Service "$node/install/"
for program in Process/Process; do
  if [ -x "build/$program" ]; then cp -f "build/$program" "$node/install/"; fi
done

# This machine's own code, unless one is given for a second node.
machine_file=${CORVELLE_MACHINE_ID_FILE:-}
if [ -z "$machine_file" ]; then
  for f in /var/lib/dbus/machine-id /etc/machine-id; do
    if [ -r "$f" ]; then machine_file=$f; break; fi
  done
fi
if [ -z "$machine_file" ]; then
  machine_file="$run/machine-id"
  [ -s "$machine_file" ] || od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$machine_file"
fi
machine=$(tr -d ' \t\r\n' < "$machine_file")

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Supervised children outlive Service by design; end this node's ones.
  pkill -f "^$node/install/Process " 2>/dev/null || true
}
trap cleanup EXIT INT TERM

build/devcloud/devcloud --state "$run/cloud-state.json" --listen "127.0.0.1:$cloud_port" &
pids+=($!)
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$cloud_port/_devcloud/state" >/dev/null && break
  sleep 0.1
done

# A file service for this machine, started, so that Service runs a Process for it.
if ! curl -fs "http://127.0.0.1:$cloud_port/_devcloud/state" | grep -q '"subdomain": *"mynode"'; then
  curl -fs -X POST -H 'Content-Type: application/json' \
    "http://127.0.0.1:$cloud_port/_devcloud/resource/$machine/services" \
    -d '{"service_type_id":7,"name":"My files","subdomain":"mynode","started":2}' >/dev/null
fi

"$node/install/Service" -writeConf -writeDataDir "$node/data" -writeOs "$(. /etc/os-release; echo "${ID:-linux}")"
export CORVELLE_MACHINE_ID_FILE="$machine_file"
export CORVELLE_DB_DIR="$node/db"
export CORVELLE_CLOUD_API_URL="http://127.0.0.1:$cloud_port"
export CORVELLE_CLOUD_DOMAIN_SUFFIX=".localhost"
"$node/install/Service" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$node/install/port" ] && curl -fs "http://127.0.0.1:$(cat "$node/install/port")/vantor/corvelle/service/ping" >/dev/null && break
  sleep 0.1
done

cat <<MSG

Corvelle local node is running.
  stand-in cloud:      http://127.0.0.1:$cloud_port   (state: run/cloud-state.json)
  Service control API: http://127.0.0.1:$(cat "$node/install/port")   (try /services)
  machine code:        $machine
Press Ctrl-C to stop.
MSG
wait "${pids[@]}"
