#!/usr/bin/env bash
# Installs the real agent programs that the tests run (Claude Code, Codex, the Pi agent, ACP
# agents, MCP servers, the openai client) from testing/peers/package-lock.json with `npm ci`.
#
# They go to ${VELINTO_PEERS_DIR:-$HOME/.cache/velinto/peers}/<lock digest>/ rather than into the
# tree or npm's global prefix: about 1 GB that every clone on this machine (CI included) shares,
# and a changed lock file gets a fresh folder. A stamp file makes a second run a no-op.
# testing/peers (the C++ helper the tests use) finds the same folder from the same digest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
src="$root/testing/peers"
lock="$src/package-lock.json"

digest="$(sha256sum "$lock" | cut -c1-16)"
base_dir="${VELINTO_PEERS_DIR:-$HOME/.cache/velinto/peers}"
dest="$base_dir/$digest"
stamp="$dest/.installed"

if [[ -f "$stamp" ]]; then
  exit 0
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "hook-npm-peers: installing nodejs and npm from Debian"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# An old node leaves the peers out rather than failing the whole bootstrap: the build and
# every other test still run, and each peer test fails saying what is missing.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 6) ? 0 : 1)'; then
  echo "hook-npm-peers: node $(node --version) is too old; the test peers need node >= 20.6. Skipping them." >&2
  exit 0
fi

mkdir -p "$dest"
# Two clones bootstrapping at once (a developer and CI) install once, one after the other.
exec 9>"$dest/.install-lock"
flock 9
if [[ -f "$stamp" ]]; then
  exit 0
fi

echo "hook-npm-peers: installing test peers into $dest (about 1 GB, once per lock file)"
cp "$src/package.json" "$lock" "$dest/"
# Install scripts stay off except for those package.json's allowScripts names (npm >= 11)
# or, on older npm, all of them: Claude Code needs its postinstall to place its binary.
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error >"$dest/npm-ci.log" 2>&1) || {
  # Reported loudly but not fatal: the build and the other tests still run, and every
  # peer test fails with the install hint until this works.
  echo "hook-npm-peers: WARNING: npm ci failed, the test peers are not installed; see $dest/npm-ci.log" >&2
  tail -20 "$dest/npm-ci.log" >&2
  exit 0
}
date -u +%FT%TZ >"$stamp"
echo "hook-npm-peers: done"
