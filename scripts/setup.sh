#!/usr/bin/env bash
# Installs every Debian package the project needs (scripts/packages.txt),
# and the packages named as arguments (scripts/fuzz.sh adds its compiler).
# Idempotent; quiet when everything is already present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
wanted+=("$@")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The DuckDB C library of the columnar profiler sidecar (scripts/duckdb.lock).
# Optional: without npm or the registry the sidecar is simply not built.
bash "$here/fetch_duckdb.sh" || echo "setup: DuckDB library not fetched; the columnar profiler sidecar will be skipped" >&2
