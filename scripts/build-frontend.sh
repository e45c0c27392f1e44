#!/usr/bin/env bash
# Builds the web front end into frontend/dist. Installs the npm packages only
# when node_modules is missing or package-lock.json changed, and rebuilds only
# when a source file changed since the last build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/frontend"

if ! command -v npm >/dev/null; then
  echo "build-frontend: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -d node_modules ] || [ "$(cat node_modules/.corvelle-lock 2>/dev/null)" != "$lock_sum" ]; then
  echo "build-frontend: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > node_modules/.corvelle-lock
fi

src_sum=$( (find src public scripts -type f -print0 | sort -z | xargs -0 sha256sum; \
            sha256sum index.html vite.config.ts package-lock.json) | sha256sum | cut -d' ' -f1)
if [ -f dist/index.html ] && [ "$(cat dist/.corvelle-src 2>/dev/null)" = "$src_sum" ]; then
  echo "build-frontend: frontend/dist is up to date"
  exit 0
fi
echo "build-frontend: npm run build"
npm run --silent build
echo "$src_sum" > dist/.corvelle-src
