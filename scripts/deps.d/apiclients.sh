#!/usr/bin/env bash
# The official client libraries that the local API server's tests drive it
# with. Installed into <repo>/build/npm-clients (outside git) only when a
# package is missing, exact-pinned, without running their install scripts.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../lib/npm-install.sh
source "$repo/scripts/lib/npm-install.sh"
dest="$repo/build/npm-clients"
packages=("openai@7.74.1" "@anthropic-ai/sdk@1.22.0" "ollama@0.6.4")

missing=()
for wanted in "${packages[@]}"; do
  name="${wanted%@*}"
  version="${wanted##*@}"
  f="$dest/node_modules/$name/package.json"
  if [ ! -f "$f" ] || ! grep -q "\"version\": \"$version\"" "$f"; then
    missing+=("$wanted")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "apiclients.sh: installing ${missing[*]}"
npm_install_into "$dest" orvane-api-clients "${missing[@]}"
