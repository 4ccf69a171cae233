#!/usr/bin/env bash
# An snmpsim agent serving the printers of tests/fixtures/snmpsim on a free UDP port of 127.0.0.1.
#   snmpsim.sh start|stop <state dir>
# Publishes SNMPSIM_HOST, SNMPSIM_PORT, SNMPSIM_ENDPOINT (host:port) and SNMPSIM_DATA_DIR.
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
mkdir "$scratch/data" "$scratch/cache"
cp -a "$here/../fixtures/snmpsim/." "$scratch/data/"
chmod -R u+rwX,go+rX "$scratch/data"
identity=()
if [ "$(id -u)" -eq 0 ]; then
    # snmpsimd refuses to serve as root; its cache must be writable by the user it becomes.
    chown nobody:nogroup "$scratch/cache"
    identity=(--process-user=nobody --process-group=nogroup)
fi

answers() {
    MIBS= snmpget -v2c -c public -r 0 -t 0.3 -Oqv "127.0.0.1:$1" 1.3.6.1.2.1.1.2.0 >/dev/null 2>&1
}

log=$scratch/snmpsimd.log
for attempt in 1 2 3 4 5; do
    port=$(peer_free_udp_port)
    peer_launch "$scratch" "$log" /usr/bin/snmpsimd --data-dir="$scratch/data" \
        --cache-dir="$scratch/cache" --agent-udpv4-endpoint="127.0.0.1:$port" "${identity[@]}" \
        --logging-method=stderr
    deadline=$((SECONDS + 15))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if answers "$port"; then
            peer_publish SNMPSIM_HOST=127.0.0.1 SNMPSIM_PORT="$port" \
                SNMPSIM_ENDPOINT="127.0.0.1:$port" SNMPSIM_DATA_DIR="$scratch/data"
            started=true
            exit 0
        fi
        peer_alive "$peer_pid" || break
        sleep 0.05
    done
    # Another process may have taken the port in between: try a new one.
    peer_kill "$peer_pid" "$scratch"
    echo "snmpsimd did not answer on 127.0.0.1:$port (attempt $attempt)" >&2
done
tail -n 30 "$log" >&2
exit 1
