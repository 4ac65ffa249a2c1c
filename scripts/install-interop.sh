#!/usr/bin/env bash
# Installs the OpenAI Node.js client that the interoperability test drives, exactly as
# tests/interop/package-lock.json pins it. Idempotent: a tree installed from the same lock
# file is left alone.
set -euo pipefail
cd "$(dirname "$0")/../tests/interop"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: run scripts/install-deps.sh first" >&2
  exit 1
fi

stamp=node_modules/.installed-from-lock.sha256
wanted=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

npm ci --no-audit --no-fund
echo "$wanted" >"$stamp"
