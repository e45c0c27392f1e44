#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Corvelle
# needs. Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-format git
  # fuzz targets (scripts/fuzz.sh): libFuzzer and the sanitizers of clang 19,
  # the first clang that compiles libstdc++ 12's std::expected
  clang-19 libclang-rt-19-dev
  # libraries
  libboost1.81-all-dev libssl-dev nlohmann-json3-dev
  libyaml-cpp-dev libsqlite3-dev libre2-dev libarchive-dev nettle-dev libsnappy-dev
  libcrypt-dev libpugixml-dev libgtest-dev libgmock-dev zlib1g-dev libbz2-dev liblzma-dev liblz4-dev libvips-dev
  # black-box tests and real peers
  python3 python3-pytest python3-requests python3-snappy lz4 openssl curl litmus cadaver rclone
  golang-go golang-github-hashicorp-yamux-dev
  syncthing syncthing-discosrv syncthing-relaysrv
  # browser tests of the web front end
  chromium
  # the launcher's desktop shell, and its window and tray tests under Xvfb
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth dbus dbus-x11
  x11-utils x11-apps fonts-noto-cjk
  # the Debian package (packaging/): its build, its checks and its install tests
  dpkg-dev fakeroot lintian mmdebstrap systemd systemd-container desktop-file-utils
)
# The front end is built with Node.js and npm; the machine's own Node.js is
# kept when there is one.
if ! command -v node >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
