#!/usr/bin/env bash
# An snmpsim agent serving the printers of tests/fixtures/snmpsim on a free UDP port of 127.0.0.1.
#   snmpsim.sh start|stop <state dir>
# Publishes SNMPSIM_HOST, SNMPSIM_PORT, SNMPSIM_ENDPOINT (host:port) and SNMPSIM_DATA_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
. "$here/snmpsim-lib.sh"
peer_prepare "$@"

scratch=$(peer_scratch)
snmpsim_serve "$scratch" "$here/../fixtures/snmpsim" 127.0.0.1 || exit 1
peer_publish SNMPSIM_HOST=127.0.0.1 SNMPSIM_PORT="$snmpsim_port" \
    SNMPSIM_ENDPOINT="127.0.0.1:$snmpsim_port" SNMPSIM_DATA_DIR="$scratch/data"
started=true
