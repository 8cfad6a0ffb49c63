# Sourced by the scripts: shared build environment (ccache settings that let a fresh
# clone in another folder hit the cache a developer warmed).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_NOHASHDIR=1
jobs="$(nproc)"
