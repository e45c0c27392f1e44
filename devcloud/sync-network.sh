#!/usr/bin/env bash
# The local cloud's sync network: Debian's Syncthing discovery server and relay
# with keys of their own, kept under the given directory. Prints the settings
# that point a node at them (as environment variables) on standard output and
# keeps both servers running until it is stopped.
#
#   devcloud/sync-network.sh DIR > DIR/env && . DIR/env
#
# The discovery server ignores loopback addresses in announcements, so both
# listen on this machine's first non-loopback IPv4 address (falling back to
# 127.0.0.1, where peers then only find each other through the relay).
set -euo pipefail
dir=${1:?usage: sync-network.sh DIR}
mkdir -p "$dir/discovery" "$dir/relay"
host=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9.]+$' | grep -v '^127\.' | head -n1 || true)
host=${host:-127.0.0.1}

(cd "$dir/discovery" && exec stdiscosrv -listen "$host:8443" -replication-listen 127.0.0.1:0 \
  -db-dir "$dir/discovery/db") > "$dir/discovery.log" 2>&1 &
disco=$!
strelaysrv -keys "$dir/relay" -listen "$host:22067" -pools "" -status-srv "" \
  > "$dir/relay.log" 2>&1 &
relay=$!
trap 'kill $disco $relay 2>/dev/null || true' EXIT INT TERM

disco_id= relay_id=
for _ in $(seq 100); do
  disco_id=$(sed -n 's/.*Server device ID is \([A-Z0-9-]*\).*/\1/p' "$dir/discovery.log" | head -n1)
  relay_id=$(sed -n 's/.*URI: relay:\/\/[^?]*?id=\([A-Z0-9-]*\).*/\1/p' "$dir/relay.log" | head -n1)
  [ -n "$disco_id" ] && [ -n "$relay_id" ] && break
  sleep 0.1
done
if [ -z "$disco_id" ] || [ -z "$relay_id" ]; then
  echo "sync-network: discovery server or relay did not start (see $dir/*.log)" >&2
  exit 1
fi
cat <<ENV
export CORVELLE_SYNC_DISCOVERY_HOST=$host
export CORVELLE_SYNC_DISCOVERY_ID=$disco_id
export CORVELLE_SYNC_RELAYS=$host=$relay_id
ENV
exec 1>&-
wait
