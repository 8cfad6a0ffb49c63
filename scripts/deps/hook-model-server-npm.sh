#!/usr/bin/env bash
# Installs @huggingface/tokenizers (pure JavaScript, no dependencies) for the model
# server's tokenizer differential test and its throughput baseline, into
# ${VELINTO_QX11_NPM_DIR:-$HOME/.cache/velinto/qx11-npm}. A second run is a no-op.
set -euo pipefail
version="0.2.0"
dest="${VELINTO_QX11_NPM_DIR:-$HOME/.cache/velinto/qx11-npm}"
stamp="$dest/.installed-$version"
[[ -f "$stamp" ]] && exit 0
if ! command -v npm >/dev/null; then
  echo "hook-model-server-npm: npm missing; the tokenizer differential test will say how to install it" >&2
  exit 0
fi
mkdir -p "$dest"
(cd "$dest" && npm install --no-audit --no-fund --loglevel=error "@huggingface/tokenizers@$version" >/dev/null) || {
  echo "hook-model-server-npm: WARNING: npm install @huggingface/tokenizers@$version failed" >&2
  exit 0
}
touch "$stamp"
