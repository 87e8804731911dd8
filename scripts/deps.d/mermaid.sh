#!/usr/bin/env bash
# Mermaid, the JavaScript library that draws the diagrams of replies in a
# sealed web view. Installed into <repo>/build/mermaid (outside git) only when
# missing, exact-pinned, without running install scripts; the build installs
# its "mermaid.min.js" into the program's data folder.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../lib/npm-install.sh
source "$repo/scripts/lib/npm-install.sh"
dest="$repo/build/mermaid"
wanted="mermaid@12.3.0"
f="$dest/node_modules/mermaid/package.json"
if [ -f "$f" ] && grep -q '"version": "12.3.0"' "$f"; then exit 0; fi
echo "mermaid.sh: installing $wanted"
npm_install_into "$dest" orvane-mermaid "$wanted"
