#!/usr/bin/env bash
# Runs the panel page's browser tests: installs the pinned npm packages, then the Node test runner.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -x "${NIMBREL_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "page tests: ${NIMBREL_CHROMIUM:-/usr/bin/chromium} not found (scripts/setup installs chromium)" >&2
  exit 1
fi

if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
else
  npm install --no-audit --no-fund --loglevel=error >/dev/null
fi

exec node --test --test-reporter=spec "$@"
