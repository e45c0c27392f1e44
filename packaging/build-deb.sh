#!/usr/bin/env bash
# Builds the Debian package from a build tree:
#
#   packaging/build-deb.sh [--build-dir DIR] [--out DIR] [--version VERSION]
#
# DIR defaults to build/ (made by scripts/build.sh, which also builds
# frontend/dist); the package is written to DIR/packages/ unless --out says
# otherwise, and its path is printed. The version is the project's (the
# project() line of CMakeLists.txt) with the Debian revision 1, unless
# --version gives a whole Debian version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
out=
version=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "build-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-$build/packages}
if [ -z "$version" ]; then
  upstream=$(sed -n 's/^project(Corvelle VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  [ -n "$upstream" ] || { echo "build-deb: no version in CMakeLists.txt" >&2; exit 1; }
  version=$upstream-1
fi

for f in Service/Service Process/Process Launcher/Launcher; do
  [ -x "$build/$f" ] || { echo "build-deb: $build/$f is missing (scripts/build.sh builds it)" >&2; exit 1; }
done
[ -f "$root/frontend/dist/index.html" ] || {
  echo "build-deb: frontend/dist is missing (scripts/build.sh builds it)" >&2; exit 1; }

pkg=corvelle
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
bin=$stage/opt/apps/com.vantor.corvelle/file/bin
here=$root/packaging

install -d "$bin/conf" "$stage/etc/opt/corvelle" "$stage/lib/systemd/system" \
  "$stage/usr/share/applications" "$stage/etc/xdg/autostart" \
  "$stage/usr/share/doc/$pkg" "$stage/usr/share/lintian/overrides" "$stage/DEBIAN"

for f in Service/Service Process/Process Launcher/Launcher; do
  install -m 0755 "$build/$f" "$bin/"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$bin/${f#*/}"
done
# The service starts the sync engine from its own directory.
ln -s /usr/bin/syncthing "$bin/syncthing"
cp -r "$root/frontend/dist" "$bin/frontend"
cp -r "$root/launcher-gui" "$bin/launcher-gui"
# The programs read conf/settings.yaml beside them; the file itself is a
# configuration file in /etc, so that dpkg keeps a hand-edited copy.
install -m 0644 "$here/settings.yaml" "$stage/etc/opt/corvelle/settings.yaml"
ln -s /etc/opt/corvelle/settings.yaml "$bin/conf/settings.yaml"

install -m 0644 "$here/Corvelle.service" "$stage/lib/systemd/system/Corvelle.service"
install -m 0644 "$root/Launcher/corvelle-launcher.desktop" "$stage/usr/share/applications/"
# The launcher comes up with every graphical session, in the tray.
install -m 0644 "$root/Launcher/corvelle-launcher.desktop" "$stage/etc/xdg/autostart/"

install -m 0644 "$here/debian/copyright" "$stage/usr/share/doc/$pkg/copyright"
install -m 0644 "$root/README.md" "$stage/usr/share/doc/$pkg/README.md"
install -m 0644 "$root/docs/settings.md" "$stage/usr/share/doc/$pkg/settings.md"
# The changelog names this build's version; its date is the last commit's.
when=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
printf '%s (%s) stable; urgency=medium\n\n  * Corvelle %s.\n\n -- %s  %s\n' \
  "$pkg" "$version" "$version" "Corvelle developers <packages@corvelle.cloud>" "$when" |
  gzip -9n >"$stage/usr/share/doc/$pkg/changelog.Debian.gz"
install -m 0644 "$here/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/$pkg"
find "$stage" -type d -exec chmod 0755 {} +
find "$bin/frontend" "$bin/launcher-gui" -type f -exec chmod 0644 {} +

for script in postinst prerm postrm; do
  install -m 0755 "$here/debian/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find etc -type f | sed 's|^|/|' | sort) >"$stage/DEBIAN/conffiles"
chmod 0644 "$stage/DEBIAN/conffiles"

# Library dependencies come from the binaries. The launcher's desktop
# libraries are only recommended, so that a server installs without GTK.
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -e"$bin/Service" -e"$bin/Process" \
  -dRecommends -e"$bin/Launcher" 2>/dev/null)
depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
recommends=$(sed -n 's/^shlibs:Recommends=//p' <<<"$shlibs")
# Opened with dlopen when the first archive or thumbnail is made, so not seen
# above. Without libvips pictures are shown by their type icon.
depends="$depends, libarchive13, syncthing, init-system-helpers (>= 1.54~)"
recommends="${recommends:+$recommends, }libvips42, xdg-utils"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" -e "s/@RECOMMENDS@/$recommends/" \
  "$here/debian/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb=$(cd "$out" && pwd)/${pkg}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
