#!/bin/bash
# Builds the Debian package of the host agent with dpkg-deb alone (no debhelper):
#
#   packaging/deb/build.sh AGENT_BINARY OUT_DIR
#
# Writes OUT_DIR/orvane-agent_<version>_<arch>.deb and prints its path. The version is the
# one the binary reports (`agent -version`); Depends lists the packages that own the shared
# libraries the binary loads.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${1:?usage: build.sh AGENT_BINARY OUT_DIR}
out=${2:?usage: build.sh AGENT_BINARY OUT_DIR}
name=orvane-agent

[[ -x $bin ]] || { echo "build.sh: $bin is not an executable" >&2; exit 1; }
version=$("$bin" -version)
[[ $version =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || { echo "build.sh: unusable version '$version'" >&2; exit 1; }
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root

install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" \
  "$root/usr/share/doc/$name" "$root/etc/$name"
install -d -m 0700 "$root/var/lib/$name"
install -m 0755 "$bin" "$root/usr/bin/$name"
# Debug symbols stay in the build tree.
if command -v strip >/dev/null; then strip --strip-unneeded "$root/usr/bin/$name"; fi
install -m 0644 "$here/orvane-agent.service" "$root/lib/systemd/system/orvane-agent.service"
install -m 0600 "$here/agent.yaml" "$root/etc/$name/agent.yaml"
install -m 0644 "$here/README" "$root/usr/share/doc/$name/README"
echo "/etc/$name/agent.yaml" > "$root/DEBIAN/conffiles"
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$root/DEBIAN/"

# The packages owning the libraries the binary loads (the dynamic loader and libc included).
owner() {
  local path=$1 alt
  dpkg -S "$path" 2>/dev/null && return 0
  # Merged /usr: a library registered under /lib is loaded through /usr/lib, and back.
  case $path in
    /usr/*) alt=${path#/usr} ;;
    *) alt=/usr$path ;;
  esac
  dpkg -S "$alt" 2>/dev/null
}
depends=()
while read -r lib; do
  [[ -n $lib ]] || continue
  pkg=$(owner "$lib" | head -n1 | cut -d: -f1) || true
  if [[ -z $pkg ]]; then
    echo "build.sh: no package owns $lib; left out of Depends" >&2
    continue
  fi
  depends+=("$pkg")
done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u)
depends_line=$(printf '%s\n' "${depends[@]}" | sort -u | paste -sd, - | sed 's/,/, /g')

size_kb=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Orvane agent developers <agent@orvane.invalid>
Installed-Size: $size_kb
Depends: $depends_line
Recommends: docker.io | docker-ce, nftables
Section: net
Priority: optional
Description: host agent lending this machine to the Orvane compute platform
 Runs tenants' containers on the local Docker engine while the owner does not need the
 machine, pauses them when the owner comes back, and serves a status page on
 http://127.0.0.1:8765/ . Set the host key in /etc/orvane-agent/agent.yaml, then start
 orvane-agent.service.
CONTROL

mkdir -p "$out"
deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zgzip --build "$root" "$deb" >/dev/null
echo "$deb"
