#!/usr/bin/env bash
# The official client libraries that the local API server's tests drive it
# with. Installed into <repo>/build/npm-clients (outside git) only when a
# package is missing, exact-pinned, without running their install scripts.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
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

# npm comes with some Node.js builds and is a Debian package of its own
# otherwise; install it only when the command is missing.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"name":"orvane-api-clients","private":true}' > "$dest/package.json"
echo "apiclients.sh: installing ${missing[*]}"
(cd "$dest" && npm install --no-audit --no-fund --save-exact --ignore-scripts "${missing[@]}" >/dev/null)
