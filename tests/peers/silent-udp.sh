#!/usr/bin/env bash
# A UDP peer on 127.0.0.1 that reads every request and never answers (an unreachable printer).
#   silent-udp.sh start|stop <state dir>
# Publishes SILENT_UDP_HOST, SILENT_UDP_PORT and SILENT_UDP_ENDPOINT (host:port).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_begin "$@"

peer_stop
[ "$peer_action" = stop ] && exit 0

started=false
trap '[ "$started" = true ] || peer_stop' EXIT
trap 'exit 1' HUP INT TERM

if peer_start_port_script SILENT_UDP silent-udp "$here/silent-udp.py"; then
    started=true
    exit 0
fi
exit 1
