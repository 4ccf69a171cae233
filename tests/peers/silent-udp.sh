#!/usr/bin/env bash
# A UDP peer on 127.0.0.1 that reads every request and never answers (an unreachable printer).
#   silent-udp.sh start|stop <state dir>
# Publishes SILENT_UDP_HOST, SILENT_UDP_PORT and SILENT_UDP_ENDPOINT (host:port).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_prepare "$@"

if peer_start_port_script SILENT_UDP silent-udp "$here/silent-udp.py"; then
    started=true
    exit 0
fi
exit 1
