#!/usr/bin/env bash
# Mermaid, the JavaScript library that draws the diagrams of replies in a
# sealed web view. Installed into <repo>/build/mermaid (outside git) only when
# missing, exact-pinned, without running install scripts; the build installs
# its "mermaid.min.js" into the program's data folder.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../lib/npm-install.sh
source "$repo/scripts/lib/npm-install.sh"
npm_install_pinned "$repo/build/mermaid" orvane-mermaid mermaid 12.3.0
