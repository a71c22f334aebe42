#!/usr/bin/env bash
# The web desk in a real browser: Debian's chromium driven by playwright-core
# against kelbra serve and the emulated encoder (desk.test.mjs starts and
# stops the service itself). npm ci installs exactly the lock file's packages.
# Screenshots go to build/native/tests/service/web/screenshots;
# KELBRA_UPDATE_SCREENSHOTS=1 rewrites docs/desk/*.png instead (docs/testing.md).
source "$(dirname "$0")/../../../scripts/lib.sh"
install_missing "${KELBRA_PACKAGES_WEB[@]}"
install_node
build_native --target kelbra_tool >/dev/null
cd "$KELBRA_ROOT/tests/service/web"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
node --test --test-reporter=tap --test-concurrency=1 desk.test.mjs
