#!/usr/bin/env bash
# Many printers for the benchmarks: one snmpsim agent serving the colour printer of
# tests/fixtures/snmpsim on one free UDP port of COUNT loopback addresses 127.0.(4+i/250).(1+i%250).
# With SLICE and SLICES it serves only the addresses whose i % SLICES is SLICE, so that several
# agents, each one process, share the load of one fleet.
#   many-agents.sh start|stop <state dir> [COUNT [SLICE SLICES]]
# Publishes MANY_PORT and MANY_COUNT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../tests/peers
. "$peers/peer-lib.sh"
. "$peers/snmpsim-lib.sh"
count=${3:-1000}
slice=${4:-0}
slices=${5:-1}
peer_prepare "$@"

scratch=$(peer_scratch)
source=$scratch/source
mkdir "$source"
cp "$here/../tests/fixtures/snmpsim/colour.snmprec" "$source/"
addresses=()
for ((i = slice; i < count; i += slices)); do
    addresses+=("127.0.$((4 + i / 250)).$((1 + i % 250))")
done
snmpsim_serve "$scratch" "$source" "${addresses[@]}" || exit 1
peer_publish MANY_PORT="$snmpsim_port" MANY_COUNT="$count"
started=true
