#!/usr/bin/env bash
# MathJax, which typesets the formulas of replies (run by Node.js in a helper
# process of the application). Installed into <repo>/build/mathjax (outside
# git) only when missing, exact-pinned, without running install scripts.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../lib/npm-install.sh
source "$repo/scripts/lib/npm-install.sh"
dest="$repo/build/mathjax"
wanted="mathjax-full@3.2.2"
f="$dest/node_modules/mathjax-full/package.json"
if [ -f "$f" ] && grep -q '"version": "3.2.2"' "$f"; then exit 0; fi
echo "mathjax.sh: installing $wanted"
npm_install_into "$dest" orvane-mathjax "$wanted"
