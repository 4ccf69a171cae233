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

scratch=$(peer_scratch)
# It binds the port itself, so no other process can take it between choosing and listening.
peer_launch "$scratch" "$scratch/silent-udp.log" /usr/bin/python3 "$here/silent-udp.py" \
    "$scratch/port"
for _ in $(seq 200); do
    if [ -s "$scratch/port" ]; then
        port=$(cat "$scratch/port")
        peer_publish SILENT_UDP_HOST=127.0.0.1 SILENT_UDP_PORT="$port" \
            SILENT_UDP_ENDPOINT="127.0.0.1:$port"
        started=true
        exit 0
    fi
    peer_alive "$peer_pid" || break
    sleep 0.025
done
cat "$scratch/silent-udp.log" >&2
exit 1
