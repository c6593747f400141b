#!/usr/bin/env bash
# The whole road between two users on one machine, against the local
# stand-in marketplace: the seller packs the sample folder and uploads it
# (answering the challenge, with a rights attestation), the buyer declares,
# offers and funds, the seller accepts and releases the data key, the buyer
# fetches the delivery and verifies it offline, then once more with the
# seller's signing key taken from the seller directly.
# Usage: road.sh BUILD_DIR (a build with vemra-data and vemra-standin).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: road.sh BUILD_DIR}"
bin="$build/platform/cmd/vemra-data/vemra-data"
standin="$build/platform/tidewell/standin/vemra-standin"
work="$(mktemp -d /tmp/vemra-road-XXXXXX)"
market_pid=""
cleanup() {
  [ -n "$market_pid" ] && kill "$market_pid" 2>/dev/null && wait "$market_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Demo API keys of the stand-in's two parties (random per run).
seller_key="fhk_$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
buyer_key="fhk_$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
"$standin" --state "$work/market" --port-file "$work/port" \
  --party "seller-1=$seller_key" --party "buyer-1=$buyer_key" >/dev/null &
market_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
market="http://127.0.0.1:$(cat "$work/port")"

seller() { VEMRA_DATA_HOME="$work/seller" "$bin" "$@"; }
buyer() { VEMRA_DATA_HOME="$work/buyer" "$bin" "$@"; }
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }  # a text field of one JSON line
step() { printf '\n== %s\n' "$*"; }
# Runs a command, prints its output and keeps it in $out. Printed from the
# shell itself: reopening a standard stream (tee /dev/stderr) would truncate
# a log file that the caller redirected the output to.
keep() { out=$("$@"); printf '%s\n' "$out"; }

step "seller: keys, login, register"
seller keys init
printf %s "$seller_key" | seller login --market "$market" --key-stdin
seller keys register
step "buyer: keys, login, register"
buyer keys init
printf %s "$buyer_key" | buyer login --market "$market" --key-stdin
buyer keys register

step "seller: pack and upload (challenge answered, rights attested)"
seller pack "$root/testdata/sample" --out "$work/pkg" --yes-i-agree >/dev/null 2>&1
keep seller upload "$work/pkg" --title "Clinic visits (synthetic)" --attest-rights
listing=$(field listing_id <<<"$out")

step "buyer: declare, offer"
buyer declare --legal-name "Ada Buyer" --entity-type business --country US --subdivision CA \
  --use "fraud model evaluation" --yes-i-declare 2>/dev/null
keep buyer offer "$listing" --price-cents 2500 --non-exclusive --term-days 90 --use "fraud model evaluation"
offer=$(field offer_id <<<"$out")
step "seller: accept"
keep seller accept "$offer"
deal=$(field id <<<"$out")
step "buyer: fund"
buyer fund "$deal"
step "seller: release the data key to the buyer"
seller release "$deal" "$work/pkg"
step "buyer: fetch and verify offline"
buyer fetch "$deal" --out "$work/delivery"
buyer verify "$work/delivery"
step "buyer: verify with the seller's signing key as the seller gave it"
seller_sign=$(seller keys show --json | field sign)
buyer verify delivery "$work/delivery" --keys "$work/buyer/keys.json" --seller-sign-key "$seller_sign" \
  --deal "$deal" --statement "$work/verification.dsse.json"
echo "verification statement: $(wc -c <"$work/verification.dsse.json") bytes"
