#!/usr/bin/env bash
# Runs the panel page's browser tests: installs the pinned npm packages, then the Node test runner.
# Optional arguments are test files relative to this folder (default: every *.test.mjs).
set -euo pipefail

# A relative screenshot folder means relative to the caller's directory, not to this one.
if [ -n "${NIMBREL_SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$NIMBREL_SCREENSHOT_DIR"
  NIMBREL_SCREENSHOT_DIR="$(cd "$NIMBREL_SCREENSHOT_DIR" && pwd)"
  export NIMBREL_SCREENSHOT_DIR
fi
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
