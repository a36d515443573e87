#!/usr/bin/env bash
# Installs the S3-compatible test server's npm package (@20minutes/s3rver, which checks
# Signature Version 4) once into a cache folder outside the source tree. Nothing else: the
# checkpoint tests start their own server on a free port and stop it.
#
#   ORVANE_TEST_S3_DIR   the cache folder (default /var/cache/orvane-test/s3)
#
# Without node and npm (Debian packages nodejs, npm) the S3 tests skip, or fail under CI=true.
set -euo pipefail

DIR=${ORVANE_TEST_S3_DIR:-/var/cache/orvane-test/s3}
PACKAGE=@20minutes/s3rver
VERSION=5.0.0

if [ -f "$DIR/node_modules/$PACKAGE/package.json" ] &&
   grep -q "\"version\": \"$VERSION\"" "$DIR/node_modules/$PACKAGE/package.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "test-s3: node and npm are missing (Debian packages nodejs, npm); the S3 tests cannot run" >&2
  exit 0
fi

echo "test-s3: installing $PACKAGE@$VERSION into $DIR"
mkdir -p "$DIR"
cd "$DIR"
[ -f package.json ] || echo '{"private":true}' > package.json
# The package asks for a newer node than Debian's but runs on it; npm only warns.
npm install --no-audit --no-fund --loglevel=error "$PACKAGE@$VERSION" >/dev/null
