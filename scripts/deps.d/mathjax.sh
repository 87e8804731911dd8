#!/usr/bin/env bash
# MathJax, which typesets the formulas of replies (run by Node.js in a helper
# process of the application). Installed into <repo>/build/mathjax (outside
# git) only when missing, exact-pinned, without running install scripts.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dest="$repo/build/mathjax"
wanted="mathjax-full@3.2.2"
f="$dest/node_modules/mathjax-full/package.json"
if [ -f "$f" ] && grep -q '"version": "3.2.2"' "$f"; then exit 0; fi
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"name":"orvane-mathjax","private":true}' > "$dest/package.json"
echo "mathjax.sh: installing $wanted"
(cd "$dest" && npm install --no-audit --no-fund --save-exact --ignore-scripts "$wanted" >/dev/null)
