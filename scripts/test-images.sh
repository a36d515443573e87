#!/usr/bin/env bash
# Builds the local tenant test images (no registry and no network needed: `docker import` of
# small root file systems made from the machine's own static programs). Idempotent: an image
# that exists is kept as it is; only missing ones are built.
#
#   tb-busybox:1   busybox-static with its applets, /bin/bash standing in for bash (runs ash),
#                  root in /etc/passwd; CMD ["/bin/sh"]; label orvane.test.image=tb-busybox
#   tb-term:1      the same busybox root, but /bin/bash is a real bash (Debian bash-static,
#                  with /dev/tcp); has nc and wget, no python3, curl, socat or termpipe;
#                  CMD ["/bin/bash"]; label orvane.test.image=tb-term
#   tb-bare:1      only /bin/bash (bash-static), /etc/passwd, /tmp (1777), an empty
#                  /usr/local/bin and the /proc /sys /dev mount points: no nc, socat, python3,
#                  curl or wget; CMD ["/bin/bash"]; label orvane.test.image=tb-bare
set -euo pipefail

LABEL_KEY=orvane.test.image

if ! command -v docker >/dev/null 2>&1; then
  echo "test-images: the docker client is missing" >&2
  exit 1
fi

image_exists() { docker image inspect "$1" >/dev/null 2>&1; }

# static_program NAME PATH...: the first of PATH... that runs and is statically linked.
static_program() {
  local name=$1 p
  shift
  for p in "$@"; do
    [ -n "$p" ] && [ -x "$p" ] || continue
    if ldd "$p" >/dev/null 2>&1; then
      echo "test-images: $p is dynamically linked; the images need $name" >&2
      return 1
    fi
    echo "$p"
    return 0
  done
  echo "test-images: $name is missing (run scripts/bootstrap.sh as root)" >&2
  return 1
}

W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

# skeleton ROOT: the directories and the root user every image has.
skeleton() {
  local r=$1
  mkdir -p "$r/bin" "$r/tmp" "$r/etc" "$r/usr/local/bin" "$r/proc" "$r/sys" "$r/dev"
  chmod 1777 "$r/tmp"
}

# busybox_root ROOT: busybox-static and a symlink per applet in ROOT/bin.
busybox_root() {
  local r=$1 bb a
  bb=$(static_program busybox-static "$(command -v busybox || true)" /bin/busybox) || return 1
  "$bb" --list >/dev/null 2>&1 || { echo "test-images: $bb does not run" >&2; return 1; }
  skeleton "$r"
  mkdir -p "$r/root"
  cp "$bb" "$r/bin/busybox"
  for a in $("$bb" --list); do
    [ "$a" = busybox ] || ln -sf busybox "$r/bin/$a"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' >"$r/etc/passwd"
  echo 'root:x:0:' >"$r/etc/group"
}

# import ROOT IMAGE NAME CMD
import() {
  tar -C "$1" -c . | docker import \
    -c "CMD [\"$4\"]" \
    -c "LABEL $LABEL_KEY=$3" \
    - "$2" >/dev/null
  echo "test-images: built $2"
}

build_busybox() {
  local r=$W/busybox
  busybox_root "$r"
  printf '#!/bin/sh\nexec /bin/sh "$@"\n' >"$r/bin/bash"
  chmod 755 "$r/bin/bash"
  import "$r" tb-busybox:1 tb-busybox /bin/sh
}

build_term() {
  local r=$W/term bash
  bash=$(static_program bash-static /bin/bash-static /usr/bin/bash-static)
  busybox_root "$r"
  rm -f "$r/bin/bash"
  cp "$bash" "$r/bin/bash"
  chmod 755 "$r/bin/bash"
  import "$r" tb-term:1 tb-term /bin/bash
}

build_bare() {
  local r=$W/bare bash
  bash=$(static_program bash-static /bin/bash-static /usr/bin/bash-static)
  skeleton "$r"
  cp "$bash" "$r/bin/bash"
  chmod 755 "$r/bin/bash"
  echo 'root:x:0:0:root:/root:/bin/bash' >"$r/etc/passwd"
  import "$r" tb-bare:1 tb-bare /bin/bash
}

for spec in tb-busybox:1:build_busybox tb-term:1:build_term tb-bare:1:build_bare; do
  image=${spec%:*}
  if image_exists "$image"; then
    echo "test-images: $image exists"
  else
    "${spec##*:}"
  fi
done
