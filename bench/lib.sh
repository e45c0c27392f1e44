# Shared by the benchmark scripts (sourced, not run).

# Installs the Debian packages named (the peers a script compares against).
install_peers() {
  [ $# -gt 0 ] || return 0
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "$@" >/dev/null
}

# The median time in seconds of a command run $runs times, after one
# warm-up run.
median() {
  "$@" >/dev/null
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N)
    echo $(( t1 - t0 ))
  done | sort -n | awk '{a[NR]=$1} END {printf "%.6f\n", a[int((NR+1)/2)] / 1e9}'
}

# An apache2 mod_dav server over one directory, with a private configuration
# under a work directory, on a free loopback port. Apache runs its workers as
# the user that starts it, or as www-data when that is root (it refuses root).
#
#   start_apache_dav WORK DOCROOT   sets apache_port and appends the pid to pids
start_apache_dav() {
  local work=$1 docroot=$2 mods=/usr/lib/apache2/modules user group
  apache_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  user=$(id -un) group=$(id -gn)
  if [ "$(id -u)" -eq 0 ]; then
    user=www-data group=www-data
    chmod 755 "$work"
    chown -R www-data:www-data "$docroot"
  fi
  mkdir -p "$work/apache-lock"
  chown "$user:$group" "$work/apache-lock"
  cat > "$work/apache2.conf" <<CONF
ServerRoot $work
ServerName 127.0.0.1
PidFile $work/apache2.pid
ErrorLog $work/apache2-error.log
Listen 127.0.0.1:$apache_port
User $user
Group $group
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
DAVLockDB $work/apache-lock/lock
DocumentRoot $docroot
LimitRequestBody 0
<Directory />
  AllowOverride None
</Directory>
<Directory $docroot>
  Dav On
  Require all granted
</Directory>
CONF
  apache2 -f "$work/apache2.conf" -DFOREGROUND &
  pids+=($!)
  for _ in $(seq 100); do curl -fs -o /dev/null -X OPTIONS "http://127.0.0.1:$apache_port/" && return 0; sleep 0.05; done
  echo "apache2 did not start:" >&2
  tail -5 "$work/apache2-error.log" >&2
  return 1
}

# The node as deployed (bench/node.py): the stand-in cloud, the real Process
# and, with --relay, the stand-in relay with Process's tunnel up. Sets the
# BENCH_* variables node.py describes and appends its PID to pids (stopping
# it stops the rest). Needs $work.
#
#   start_node BUILD [--relay]
start_node() {
  local info=$work/node.info
  /usr/bin/python3 "$root/bench/node.py" "$1" "$info" "${@:2}" &
  node_pid=$!
  pids+=("$node_pid")
  for _ in $(seq 1200); do
    [ -s "$info" ] && break
    kill -0 "$node_pid" 2>/dev/null || { echo "the node did not start" >&2; return 1; }
    sleep 0.05
  done
  # shellcheck disable=SC1090
  source "$info"
}

# Stops what the script started, by PID, and waits for it (the EXIT trap).
stop_pids() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

# One line on the state of the machine the figures were taken on.
machine_state() {
  echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "TCP congestion control $(cat /proc/sys/net/ipv4/tcp_congestion_control)"
}

# Seconds one run of a command takes (its output dropped); fails with it.
seconds() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null || { echo "failed: $*" >&2; return 1; }
  t1=$(date +%s%N)
  awk -v d=$((t1 - t0)) 'BEGIN {printf "%.6f\n", d / 1e9}'
}

# The median of the numbers given.
median_of() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {
    if (NR % 2) print a[(NR + 1) / 2]; else printf "%.6g\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# A free TCP port on loopback.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# An nginx as the peer: static files from DOCROOT with as many workers as
# cores, sendfile, no access log, on a free loopback port; extra server
# directives may follow. Sets nginx_port and appends the pid to pids.
#
#   start_nginx WORK DOCROOT [directives...]
start_nginx() {
  local work=$1 docroot=$2
  shift 2
  nginx_port=$(free_port)
  cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $docroot;
    $*
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nginx_port/")" != 000 ] && return 0
    sleep 0.05
  done
  echo "nginx did not start:" >&2
  tail -5 "$work/nginx-error.log" >&2
  return 1
}
