#!/bin/bash
# Builds the Debian package from the given agent binary and checks it: the file list and
# modes, the control fields and conffiles, the unit (name, restart and stop settings, and
# `systemd-analyze verify` where systemd-analyze exists), and that the packaged default
# configuration makes the agent refuse to start.
#
#   packaging/deb/test_package.sh AGENT_BINARY
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
bin=${1:?usage: test_package.sh AGENT_BINARY}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}

deb=$(bash "$here/build.sh" "$bin" "$scratch/out")
version=$("$bin" -version)
arch=$(dpkg --print-architecture)
check "package file name" test "$(basename "$deb")" = "orvane-agent_${version}_${arch}.deb"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

listing=$(dpkg-deb -c "$deb")
has() {  # has MODE PATH: the listing holds PATH with that mode, owned by root
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./${2#/}$" <<<"$listing"
}
check "agent in /usr/bin" has '-rwxr-xr-x' /usr/bin/orvane-agent
check "unit file" has '-rw-r--r--' /lib/systemd/system/orvane-agent.service
check "config 0600" has '-rw-------' /etc/orvane-agent/agent.yaml
check "data dir 0700" has 'drwx------' /var/lib/orvane-agent/

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
check "control: package" test "$(field Package)" = orvane-agent
check "control: version" test "$(field Version)" = "$version"
check "control: architecture" test "$(field Architecture)" = "$arch"
check "control: depends on libc" grep -q 'libc6' <<<"$(field Depends)"
check "config is a conffile" grep -qx '/etc/orvane-agent/agent.yaml' < <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
check "maintainer scripts" grep -q 'postinst' <<<"$info"

root=$scratch/root
dpkg -x "$deb" "$root"
unit=$root/lib/systemd/system/orvane-agent.service

# The unit the `service` command line acts on is the packaged one.
want_unit=$(sed -n 's/.*kSystemdUnit = "\(.*\)";/\1/p' "$src/src/app/service.hpp")
check "unit name matches the service commands ($want_unit)" test -f "$root/lib/systemd/system/$want_unit"
unit_has() { grep -qx "$1" "$unit"; }
check "unit: ExecStart" unit_has 'ExecStart=/usr/bin/orvane-agent -config /etc/orvane-agent/agent.yaml'
check "unit: Restart=on-failure" unit_has 'Restart=on-failure'
check "unit: start limit" unit_has 'StartLimitBurst=5'
check "unit: stop time-out" unit_has 'TimeoutStopSec=60s'
check "unit: NoNewPrivileges" unit_has 'NoNewPrivileges=yes'
check "unit: ProtectSystem=full" unit_has 'ProtectSystem=full'
check "unit: ProtectHome" unit_has 'ProtectHome=yes'
check "unit: data dir writable" unit_has 'ReadWritePaths=/var/lib/orvane-agent'
check "unit: netlink for nftables" grep -q '^RestrictAddressFamilies=.*AF_NETLINK' "$unit"
check "config: self-update off (read-only /usr)" grep -qx 'auto_update_enabled: false' "$root/etc/orvane-agent/agent.yaml"

if command -v systemd-analyze >/dev/null; then
  # Verify a copy whose ExecStart points at the extracted binary (it is not installed here).
  mkdir -p "$scratch/units"
  sed "s#^ExecStart=/usr/bin/orvane-agent#ExecStart=$root/usr/bin/orvane-agent#" "$unit" \
    > "$scratch/units/orvane-agent.service"
  verify_out=$(SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$scratch/units/orvane-agent.service" 2>&1 || true)
  # Units named in Wants=/After= (docker.service) may be missing on a build machine: those
  # lines are not the unit's fault. Anything else is.
  problems=$(grep -v -e 'docker.service' -e 'network-online.target' <<<"$verify_out" | grep -v '^$' || true)
  if [[ -n $problems ]]; then echo "$verify_out"; fi
  check "systemd-analyze verify" test -z "$problems"
else
  echo "skip systemd-analyze verify: systemd-analyze is not installed here"
fi

# The packaged configuration refuses to start: no host key yet. Nothing of the caller's
# environment may supply one.
set +e
refusal=$(env -i PATH=/usr/bin:/bin "$root/usr/bin/orvane-agent" -config "$root/etc/orvane-agent/agent.yaml" 2>&1)
status=$?
set -e
check "packaged config: agent exits 1" test "$status" -eq 1
check "packaged config: names the missing host key" grep -q 'host_key is required' <<<"$refusal"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
