# Sourced by the peer scripts that run snmpsim, after peer-lib.sh.

# snmpsim_serve SCRATCH SOURCE ADDRESS...: serves the device files of SOURCE (a directory of
# .snmprec files; a NAME.snmprec.py beside them prints NAME.snmprec) on one free UDP port of
# every ADDRESS, started with peer_launch. Sets $snmpsim_port; false when it never answered.
snmpsim_serve() {
    local scratch=$1 source=$2
    shift 2
    local addresses=("$@") generator identity=() endpoints community port attempt address
    mkdir -p "$scratch/data" "$scratch/cache"
    cp -a "$source/." "$scratch/data/"
    for generator in "$scratch"/data/*.snmprec.py; do
        [ -e "$generator" ] || continue
        /usr/bin/python3 "$generator" >"${generator%.py}"
        rm -f "$generator"
    done
    chmod -R u+rwX,go+rX "$scratch/data"
    if [ "$(id -u)" -eq 0 ]; then
        # snmpsimd refuses to serve as root; its cache must be writable by the user it becomes.
        chown nobody:nogroup "$scratch/cache"
        identity=(--process-user=nobody --process-group=nogroup)
    fi
    # Any device file names a community that answers.
    community=$(find "$scratch/data" -maxdepth 1 -name '*.snmprec' -printf '%f\n' | sort | head -n 1)
    community=${community%.snmprec}
    local log=$scratch/snmpsimd.log
    for attempt in 1 2 3 4 5; do
        port=$(peer_free_udp_port)
        endpoints=()
        for address in "${addresses[@]}"; do
            endpoints+=(--agent-udpv4-endpoint="$address:$port")
        done
        peer_launch "$scratch" "$log" /usr/bin/snmpsimd --data-dir="$scratch/data" \
            --cache-dir="$scratch/cache" "${endpoints[@]}" "${identity[@]}" \
            --logging-method=stderr
        if snmpsim_answers "$port" "$community" "${addresses[@]}"; then
            snmpsim_port=$port
            return 0
        fi
        # Another process may have taken the port in between: try a new one.
        peer_kill "$peer_pid" "$scratch"
        echo "snmpsimd did not answer on port $port (attempt $attempt)" >&2
    done
    tail -n 30 "$log" >&2
    return 1
}

# True once the agent answers on every address, within 15 s.
snmpsim_answers() {
    local port=$1 community=$2 address
    shift 2
    local deadline=$((SECONDS + 15))
    for address in "$@"; do
        until MIBS= snmpget -v2c -c "$community" -r 0 -t 0.3 -Oqv "$address:$port" \
            1.3.6.1.2.1.1.2.0 >/dev/null 2>&1; do
            [ "$SECONDS" -lt "$deadline" ] && peer_alive "$peer_pid" || return 1
            sleep 0.05
        done
    done
}
