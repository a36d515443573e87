#!/usr/bin/env bash
# Builds the local tenant test images (no registry needed). Idempotent: an image that exists is
# kept as it is.
#
#   tb-busybox:1   busybox-static with its applets, /bin/bash standing in for bash (runs ash),
#                  root in /etc/passwd; CMD ["/bin/sh"]; label orvane.test.image=tb-busybox
set -euo pipefail

IMAGE=tb-busybox:1
LABEL_KEY=orvane.test.image

if ! command -v docker >/dev/null 2>&1; then
  echo "test-images: the docker client is missing" >&2
  exit 1
fi
if docker image inspect "$IMAGE" >/dev/null 2>&1; then
  echo "test-images: $IMAGE exists"
  exit 0
fi

BUSYBOX=$(command -v busybox || true)
[ -n "$BUSYBOX" ] || BUSYBOX=/bin/busybox
if [ ! -x "$BUSYBOX" ] || ! "$BUSYBOX" --list >/dev/null 2>&1; then
  echo "test-images: busybox-static is missing (run scripts/bootstrap.sh as root)" >&2
  exit 1
fi
if ldd "$BUSYBOX" >/dev/null 2>&1; then
  echo "test-images: $BUSYBOX is dynamically linked; the image needs busybox-static" >&2
  exit 1
fi

W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
R=$W/bbroot
mkdir -p "$R/bin" "$R/tmp" "$R/etc" "$R/usr/local/bin" "$R/proc" "$R/sys" "$R/dev" "$R/root"
chmod 1777 "$R/tmp"
cp "$BUSYBOX" "$R/bin/busybox"
for a in $("$BUSYBOX" --list); do
  [ "$a" = busybox ] || ln -sf busybox "$R/bin/$a"
done
printf '#!/bin/sh\nexec /bin/sh "$@"\n' >"$R/bin/bash"
chmod 755 "$R/bin/bash"
echo 'root:x:0:0:root:/root:/bin/sh' >"$R/etc/passwd"
echo 'root:x:0:' >"$R/etc/group"

tar -C "$R" -c . | docker import \
  -c 'CMD ["/bin/sh"]' \
  -c "LABEL $LABEL_KEY=tb-busybox" \
  - "$IMAGE" >/dev/null
echo "test-images: built $IMAGE"
