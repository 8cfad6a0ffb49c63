#!/usr/bin/env bash
# Installs the model server's test peers from npm into
# ${VELINTO_QX11_NPM_DIR:-$HOME/.cache/velinto/qx11-npm}:
#   @huggingface/tokenizers (pure JavaScript): tokenizer differential test and baseline;
#   node-llama-cpp with its prebuilt CPU binary only (no CUDA or Vulkan variants, no
#   source build): llama.cpp cross-check and tokens/s baseline.
# A second run is a no-op.
set -euo pipefail
tokenizers="0.2.0"
llama="3.21.1"
dest="${VELINTO_QX11_NPM_DIR:-$HOME/.cache/velinto/qx11-npm}"
stamp="$dest/.installed-$tokenizers-$llama"
[[ -f "$stamp" ]] && exit 0
if ! command -v npm >/dev/null; then
  echo "hook-model-server-npm: npm missing; the model-server peer tests will say how to install them" >&2
  exit 0
fi
mkdir -p "$dest"
(cd "$dest" && NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm install --no-audit --no-fund --loglevel=error --omit=optional \
  "@huggingface/tokenizers@$tokenizers" "node-llama-cpp@$llama" "@node-llama-cpp/linux-x64@$llama" >/dev/null) || {
  echo "hook-model-server-npm: WARNING: npm install of the model-server peers failed" >&2
  exit 0
}
touch "$stamp"
