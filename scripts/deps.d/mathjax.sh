#!/usr/bin/env bash
# MathJax, which typesets the formulas of replies (run by Node.js in a helper
# process of the application). Installed into <repo>/build/mathjax (outside
# git) only when missing, exact-pinned, without running install scripts.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../lib/npm-install.sh
source "$repo/scripts/lib/npm-install.sh"
npm_install_pinned "$repo/build/mathjax" orvane-mathjax mathjax-full 3.2.2
