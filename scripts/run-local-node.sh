#!/usr/bin/env bash
# Builds Corvelle and runs a complete local node against the project's
# stand-in cloud, all under ./run (nothing is written outside it):
#   run/cloud-state.json   the stand-in cloud's state (edit it while it runs)
#   run/relay-certs/       local CA, relay and node certificates (made fresh each run)
#   run/node/install/      Service, Process and conf/ as they would be installed
#   run/node/db/           database directory
#   run/node/data/         data directory (served and synchronised folders)
# Stop with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cloud_port=${CORVELLE_LOCAL_CLOUD_PORT:-8780}
relay_port=${CORVELLE_LOCAL_RELAY_PORT:-45626}
visitor_port=${CORVELLE_LOCAL_VISITOR_PORT:-8790}

scripts/install-deps.sh
scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

run="$root/run"
node="$run/node"
mkdir -p "$node/install/conf" "$node/db" "$node/data"
cp -f build/Service/Service "$node/install/"
cp -f build/Process/Process "$node/install/"
# Process serves the web front end from frontend/dist below its working
# directory, the install directory.
ln -sfn "$root/frontend" "$node/install/frontend"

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
  # Engines leave Service's process group: end this node's by its home.
  pkill -f -- "-home=$node/db/syncthing" 2>/dev/null || true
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

# The stand-in relay, with a local CA made for this run: nodes authenticate
# with the subdomains in the cloud's state; visitors reach them at
# http://<subdomain>.localhost:$visitor_port/.
devcloud/make-relay-certs.sh "$run/relay-certs"
certs="$run/relay-certs"
build/devcloud/corvelle-devrelay --state "$run/cloud-state.json" \
  --cert "$certs/relay.pem" --key "$certs/relay.key" --ca "$certs/ca.pem" \
  --tunnel "127.0.0.1:$relay_port" --visitors "127.0.0.1:$visitor_port" 2> "$run/relay.log" &
pids+=($!)

# A file service for this machine, started, so that Service runs a Process for it.
if ! curl -fs "http://127.0.0.1:$cloud_port/_devcloud/state" | grep -q '"subdomain": *"mynode"'; then
  curl -fs -X POST -H 'Content-Type: application/json' \
    "http://127.0.0.1:$cloud_port/_devcloud/resource/$machine/services" \
    -d '{"service_type_id":7,"name":"My files","subdomain":"mynode","started":2}' >/dev/null
fi

# The local sync network (discovery server and relay) and the engine.
devcloud/sync-network.sh "$run/sync-network" > "$run/sync-network.env" &
pids+=($!)
for _ in $(seq 100); do grep -q RELAYS "$run/sync-network.env" 2>/dev/null && break; sleep 0.1; done
. "$run/sync-network.env"
ln -sf "$(command -v syncthing)" "$node/install/syncthing"
if [ ! -f "$node/db/syncthing/config.xml" ]; then
  # Generate the engine's keys and configuration now, with what would reach
  # out of the machine (UPnP, LAN broadcasts, crash and usage reports) off.
  STMONITORED=1 HOME="$node/db/syncthing" syncthing -generate="$node/db/syncthing" >/dev/null
  sed -i -e 's|<natEnabled>true|<natEnabled>false|' \
    -e 's|<localAnnounceEnabled>true|<localAnnounceEnabled>false|' \
    -e 's|<crashReportingEnabled>true|<crashReportingEnabled>false|' \
    -e 's|<urAccepted>0|<urAccepted>-1|' -e 's|<startBrowser>true|<startBrowser>false|' \
    "$node/db/syncthing/config.xml"
fi
export STGUIADDRESS=${STGUIADDRESS:-127.0.0.1:8784}

"$node/install/Service" -writeConf -writeDataDir "$node/data" -writeOs "$(. /etc/os-release; echo "${ID:-linux}")"
export CORVELLE_MACHINE_ID_FILE="$machine_file"
export CORVELLE_DB_DIR="$node/db"
export CORVELLE_CLOUD_API_URL="http://127.0.0.1:$cloud_port"
export CORVELLE_CLOUD_DOMAIN_SUFFIX=".localhost"
export CORVELLE_RELAY_ENDPOINTS="127.0.0.1:$relay_port"
export CORVELLE_RELAY_CA_FILE="$certs/ca.pem"
export CORVELLE_TUNNEL_CERT_FILE="$certs/node.pem"
export CORVELLE_TUNNEL_KEY_FILE="$certs/node.key"
"$node/install/Service" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$node/install/port" ] && curl -fs "http://127.0.0.1:$(cat "$node/install/port")/vantor/corvelle/service/ping" >/dev/null && break
  sleep 0.1
done
# The first start of Process writes the generated password of "admin" here.
password_file="$node/db/mynode.db.admin-password"
for _ in $(seq 100); do [ -s "$password_file" ] && break; sleep 0.1; done

cat <<MSG

Corvelle local node is running.
  stand-in cloud:      http://127.0.0.1:$cloud_port   (state: run/cloud-state.json)
  stand-in relay:      nodes on 127.0.0.1:$relay_port (log: run/relay.log)
  file manager:        http://mynode.localhost:$visitor_port/   (through the relay)
                       user admin, password in $password_file
                       WebDAV (once switched on in the service page): http://mynode.localhost:$visitor_port/sync/
  Service control API: http://127.0.0.1:$(cat "$node/install/port")   (try /services)
  sync engine GUI:     http://$STGUIADDRESS   (discovery $CORVELLE_SYNC_DISCOVERY_HOST:8443)
  machine code:        $machine
Press Ctrl-C to stop.
MSG
wait "${pids[@]}"
