#!/usr/bin/env bash
# Runs browser tests: installs playwright-core (pinned in package-lock.json) into
# NODE_DIR when it is not there yet, then runs TEST_FILE (pages.test.mjs when none is
# named) with node's test runner. Exits 77 (skipped) when chromium is missing, and only
# then.
#
#   run.sh NODE_DIR BROWSER_DAEMON SCREENSHOT_DIR [TEST_FILE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node_dir=$1
export BROWSER_DAEMON=$2 SCREENSHOT_DIR=$3
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}

if [ ! -x "$CHROMIUM" ]; then
  echo "SKIP: no chromium at $CHROMIUM (scripts/setup installs the Debian package chromium)"
  exit 77
fi

mkdir -p "$node_dir" "$SCREENSHOT_DIR"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" ||
   [ ! -f "$node_dir/node_modules/playwright-core/package.json" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
export NODE_DIR=$node_dir
exec node --test --test-concurrency=1 "$here/${4:-pages.test.mjs}"
