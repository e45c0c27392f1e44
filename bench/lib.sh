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
  apache_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
