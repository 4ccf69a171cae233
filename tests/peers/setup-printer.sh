#!/usr/bin/env bash
# A printer for automatic setup on one free loopback address: snmpsim serving the printers of
# tests/fixtures/snmpsim on UDP port 161 and an HTTPS server on TCP port 443 with a certificate of
# a test CA made here. Binding those ports needs root.
#   setup-printer.sh start|stop <state dir>
# Publishes SETUP_HOST, SETUP_CA_FILE (the test CA, PEM) and SETUP_HTTPS_LOG (one JSON line per
# HTTPS request); without root only SETUP_UNAVAILABLE, the reason.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_begin "$@"

peer_stop
[ "$peer_action" = stop ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    peer_publish "SETUP_UNAVAILABLE=binding ports 161 and 443 needs root"
    exit 0
fi

started=false
trap '[ "$started" = true ] || peer_stop' EXIT
trap 'exit 1' HUP INT TERM

scratch=$(peer_scratch)
mkdir "$scratch/data" "$scratch/cache"
cp -a "$here/../fixtures/snmpsim/." "$scratch/data/"
chmod -R u+rwX,go+rX "$scratch/data"
chown nobody:nogroup "$scratch/cache"

# A loopback address whose ports 161/udp and 443/tcp are both free a moment ago.
free_address() {
    /usr/bin/python3 -c 'import random, socket
for _ in range(200):
    address = "127.0.%d.%d" % (random.randint(1, 254), random.randint(2, 254))
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, kind)
            s.bind((address, 443 if kind == socket.SOCK_STREAM else 161))
            s.close()
    except OSError:
        continue
    print(address)
    break'
}

make_certificates() {
    local address=$1 dir=$2
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=Harborlamp test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
        >/dev/null 2>&1
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$address" \
        -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
    printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        "$address" >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1
    chmod 644 "$dir/ca.pem"
}

answers() {
    MIBS= snmpget -v2c -c public -r 0 -t 0.3 -Oqv "$1:161" 1.3.6.1.2.1.1.2.0 >/dev/null 2>&1
}

log=$scratch/setup-printer.log
for attempt in 1 2 3 4 5; do
    address=$(free_address)
    [ -n "$address" ] || { echo "no free loopback address for ports 161 and 443" >&2; exit 1; }
    make_certificates "$address" "$scratch"
    rm -f "$scratch/https-ready"
    peer_launch "$scratch" "$log" /usr/bin/python3 "$here/setup-printer.py" "$address" "$scratch"
    deadline=$((SECONDS + 15))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if [ -e "$scratch/https-ready" ] && answers "$address"; then
            touch "$scratch/https.log"
            chmod 644 "$scratch/https.log"
            peer_publish SETUP_HOST="$address" SETUP_CA_FILE="$scratch/ca.pem" \
                SETUP_HTTPS_LOG="$scratch/https.log"
            started=true
            exit 0
        fi
        peer_alive "$peer_pid" || break
        sleep 0.05
    done
    # Another process may have taken a port in between: try another address.
    peer_kill "$peer_pid" "$scratch"
    echo "the setup printer did not start on $address (attempt $attempt)" >&2
done
tail -n 30 "$log" >&2
exit 1
