#!/usr/bin/env bash
# Fetches the pinned npm package that carries the prebuilt DuckDB C library
# (scripts/duckdb.lock) into a cache, checks the package's and the library's
# SHA-256 against the lock, and unpacks libduckdb.so into
# build/third_party/duckdb/. Quiet and quick when the library is in place.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
lock="$here/duckdb.lock"
package="$(awk '$1=="package"{print $2}' "$lock")"
want_tgz="$(awk '$1=="tarball-sha256"{print $2}' "$lock")"
want_lib="$(awk '$1=="libduckdb-sha256"{print $2}' "$lock")"
dest="$root/build/third_party/duckdb"
lib="$dest/libduckdb.so"

if [ -f "$lib" ] && [ "$(sha256sum "$lib" | cut -d' ' -f1)" = "$want_lib" ]; then
  exit 0
fi
# npm ships with the machine's nodejs here; where it does not, Debian's own
# npm package brings it (not listed in packages.txt: on a machine whose
# nodejs already carries npm, that package would clash with it).
if ! command -v npm >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null 2>&1 || true
fi
command -v npm >/dev/null || { echo "fetch_duckdb: npm is not installed" >&2; exit 1; }

cache_home="${XDG_CACHE_HOME:-}"
case "$cache_home" in /*) ;; *) cache_home="$HOME/.cache" ;; esac  # a relative value is ignored
cache="$cache_home/vemra-data/duckdb"
mkdir -p "$cache"
name="$(echo "${package#@}" | tr '/' '-' | sed 's/@\([^@]*\)$/-\1/').tgz"
tgz="$cache/$name"
if [ ! -f "$tgz" ] || [ "$(sha256sum "$tgz" | cut -d' ' -f1)" != "$want_tgz" ]; then
  rm -f "$tgz"
  echo "fetch_duckdb: fetching $package" >&2
  (cd "$cache" && npm pack --silent "$package" >/dev/null)
fi
have_tgz="$(sha256sum "$tgz" | cut -d' ' -f1)"
if [ "$have_tgz" != "$want_tgz" ]; then
  echo "fetch_duckdb: $name does not match its digest in scripts/duckdb.lock" >&2
  rm -f "$tgz"
  exit 1
fi

# Unpack beside the destination and publish by rename: never a half library.
mkdir -p "$dest"
tmp="$(mktemp -d "$dest/.unpack.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
tar -xzf "$tgz" -C "$tmp" package/libduckdb.so package/LICENSE
if [ "$(sha256sum "$tmp/package/libduckdb.so" | cut -d' ' -f1)" != "$want_lib" ]; then
  echo "fetch_duckdb: libduckdb.so does not match its digest in scripts/duckdb.lock" >&2
  exit 1
fi
mv -f "$tmp/package/LICENSE" "$dest/LICENSE"
mv -f "$tmp/package/libduckdb.so" "$lib"
