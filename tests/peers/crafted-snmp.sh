#!/usr/bin/env bash
# An SNMP agent on 127.0.0.1 that answers against the rules (see crafted-snmp.py).
#   crafted-snmp.sh start|stop <state dir>
# Publishes CRAFTED_SNMP_HOST, CRAFTED_SNMP_PORT and CRAFTED_SNMP_ENDPOINT (host:port).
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
peer_launch "$scratch" "$scratch/crafted-snmp.log" /usr/bin/python3 "$here/crafted-snmp.py" \
    "$scratch/port"
for _ in $(seq 400); do
    if [ -s "$scratch/port" ]; then
        port=$(cat "$scratch/port")
        peer_publish CRAFTED_SNMP_HOST=127.0.0.1 CRAFTED_SNMP_PORT="$port" \
            CRAFTED_SNMP_ENDPOINT="127.0.0.1:$port"
        started=true
        exit 0
    fi
    peer_alive "$peer_pid" || break
    sleep 0.025
done
cat "$scratch/crafted-snmp.log" >&2
exit 1
