#!/usr/bin/env bash
# Network printers with web counter pages: one snmpsim agent (the devices of
# tests/fixtures/printer-web/snmpsim) and HTTP on port 80 of the same loopback addresses, one
# address per page behaviour (see printer-web.py). Binding port 80 needs root, as in CI.
#   printer-web.sh start|stop <state dir>
# Publishes PRINTER_WEB_OK, PRINTER_WEB_REDIRECT, PRINTER_WEB_OVERSIZED, PRINTER_WEB_SLOW and
# PRINTER_WEB_QUIET (addresses), PRINTER_WEB_SNMP_PORT (the agent's port on each of them) and
# PRINTER_WEB_REQUESTS (a file with one "ADDRESS PATH" line per page request received).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
. "$here/snmpsim-lib.sh"
peer_begin "$@"
state=$peer_state
mkdir -p "$state/web" "$state/snmp"

stop_all() {
    peer_state=$state/web peer_stop
    peer_state=$state/snmp peer_stop
    peer_state=$state peer_stop
}
stop_all
[ "$peer_action" = stop ] && exit 0

started=false
trap '[ "$started" = true ] || stop_all' EXIT
trap 'exit 1' HUP INT TERM

fixtures=$here/../fixtures/printer-web
scratch=$(peer_scratch)
peer_state=$state/web
peer_launch "$scratch" "$scratch/web.log" /usr/bin/python3 "$here/printer-web.py" "$scratch" \
    "$fixtures"
for _ in $(seq 400); do
    [ -s "$scratch/addresses" ] && break
    if ! peer_alive "$peer_pid"; then
        cat "$scratch/web.log" >&2
        exit 1
    fi
    sleep 0.025
done
[ -s "$scratch/addresses" ] || exit 1

declare -A address
while read -r role value; do
    address[$role]=$value
done <"$scratch/addresses"

peer_state=$state/snmp
snmpsim_serve "$scratch/snmp" "$fixtures/snmpsim" "${address[@]}" || exit 1

peer_state=$state
peer_publish PRINTER_WEB_OK="${address[ok]}" PRINTER_WEB_REDIRECT="${address[redirect]}" \
    PRINTER_WEB_OVERSIZED="${address[oversized]}" PRINTER_WEB_SLOW="${address[slow]}" \
    PRINTER_WEB_QUIET="${address[quiet]}" PRINTER_WEB_SNMP_PORT="$snmpsim_port" \
    PRINTER_WEB_REQUESTS="$scratch/requests.log"
started=true
