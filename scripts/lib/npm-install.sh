# Sourced by the npm hooks of scripts/deps.d. npm_install_into DEST NAME PKG...
# installs the packages, exact-pinned and without running their install
# scripts, into DEST/node_modules (a private package NAME made when missing).
# npm comes with some Node.js builds and is a Debian package of its own
# otherwise; it is installed only when the command is missing.
npm_install_into() {
  local dest="$1" name="$2"
  shift 2
  if ! command -v npm >/dev/null 2>&1; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
  fi
  mkdir -p "$dest"
  [ -f "$dest/package.json" ] || echo "{\"name\":\"$name\",\"private\":true}" > "$dest/package.json"
  (cd "$dest" && npm install --no-audit --no-fund --save-exact --ignore-scripts "$@" >/dev/null)
}

# npm_install_pinned DEST NAME PKG VERSION installs PKG@VERSION into DEST
# unless that exact version is already there.
npm_install_pinned() {
  local dest="$1" name="$2" package="$3" version="$4"
  local manifest="$dest/node_modules/$package/package.json"
  if [ -f "$manifest" ] && grep -q "\"version\": \"$version\"" "$manifest"; then return 0; fi
  echo "$name: installing $package@$version"
  npm_install_into "$dest" "$name" "$package@$version"
}
