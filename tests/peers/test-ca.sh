#!/usr/bin/env bash
# A per-run test CA in the system trust store, for real programs that speak TLS to local peers
# (the product trusts that store only).
#   test-ca.sh start|stop <state dir> [host name...]
# Makes a CA whose key is deleted once it has signed a server certificate for localhost, 127.0.0.1
# and the host names given after the state dir (the installer download server's), and a second
# CA, trusted by nobody, with a server certificate of its own. As root it installs the CA into
# /etc/ssl/certs as a .pem file and its "<subject hash>.N" link; without root it installs nothing
# and publishes TEST_CA_UNAVAILABLE, the reason.
# Publishes TEST_CA_CERT, TEST_CA_SERVER_CERT, TEST_CA_SERVER_KEY, TEST_CA_ROGUE_CERT,
# TEST_CA_ROGUE_SERVER_CERT, TEST_CA_ROGUE_SERVER_KEY (PEM files) and TEST_CA_INSTALLED (the file
# in the store, or empty).
#
# Several test runs (other build trees) may hold a CA in the store at once: each installed file is
# named after the process that runs the tests (pid and start time), and a start removes only the
# leftovers of runs whose process is gone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_begin "$@"

store=${ORV_TEST_CA_STORE:-/etc/ssl/certs}
prefix=orv-test-ca

# The start time of a process in clock ticks since boot, empty when it is gone.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # The command name may hold spaces: count the fields after its closing bracket.
    set -- ${stat##*) }
    echo "${20}"
}

# Removes an installed CA file and every hashed link that points to it.
uninstall() {
    local file=$1 link
    for link in "$store"/*.[0-9]*; do
        [ -L "$link" ] && [ "$(readlink "$link")" = "$(basename "$file")" ] && rm -f -- "$link"
    done
    rm -f -- "$file"
}

# Leftovers of aborted runs: installed files whose owning process no longer runs.
remove_leftovers() {
    local file name pid started
    for file in "$store/$prefix"-*.pem; do
        [ -e "$file" ] || continue
        name=$(basename "$file" .pem)
        IFS=- read -r _ _ _ _ pid started <<<"$name"
        if [ -z "$pid" ] || [ "$(start_time "$pid")" != "$started" ]; then
            uninstall "$file"
        fi
    done
}

stop_ca() {
    local installed="" scratch=""
    if [ -f "$peer_state/ca" ]; then
        read -r installed scratch <"$peer_state/ca" || true
        case "$installed" in "$store/$prefix"-*.pem) uninstall "$installed" ;; esac
        case "$scratch" in /tmp/orv-peer.*) rm -rf -- "$scratch" ;; esac
    fi
    rm -f "$peer_state/ca" "$peer_state/env" "$peer_state/env.tmp"
}

stop_ca
[ "$(id -u)" -eq 0 ] && remove_leftovers
[ "$peer_action" = stop ] && exit 0

started=false
trap '[ "$started" = true ] || stop_ca' EXIT
trap 'exit 1' HUP INT TERM

scratch=$(peer_scratch)
run=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
echo "- $scratch" >"$peer_state/ca"

# make_ca <name> <subject>; then sign <ca name> <server name>; the CA key goes after signing.
make_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "$2" -keyout "$scratch/$1.key" -out "$scratch/$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
        >/dev/null 2>&1
}
sign() {
    local ca=$1 server=$2 names="DNS:localhost,IP:127.0.0.1" name
    shift 2
    for name in "$@"; do names="$names,DNS:$name"; done
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
        -keyout "$scratch/$server.key" -out "$scratch/$server.csr" >/dev/null 2>&1
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" \
        >"$scratch/$server.ext"
    openssl x509 -req -in "$scratch/$server.csr" -CA "$scratch/$ca.pem" -CAkey "$scratch/$ca.key" \
        -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -days 2 \
        -extfile "$scratch/$server.ext" -out "$scratch/$server.pem" >/dev/null 2>&1
    rm -f "$scratch/$ca.key" "$scratch/$server.csr" "$scratch/$server.ext"
}
make_ca ca "/O=Harborlamp tests/CN=Harborlamp test CA $run"
sign ca server "${@:3}"
make_ca rogue "/O=Harborlamp tests/CN=Harborlamp untrusted CA $run"
sign rogue rogue-server
# The test user reads them too; the keys belong to throwaway certificates.
chmod 644 "$scratch"/*.pem "$scratch"/*.key

installed=""
unavailable=""
if [ "$(id -u)" -ne 0 ]; then
    unavailable="installing the test CA into the system trust store needs root"
else
    owner=$PPID
    installed="$store/$prefix-$run-$owner-$(start_time "$owner").pem"
    install -m 644 "$scratch/ca.pem" "$installed"
    echo "$installed $scratch" >"$peer_state/ca"
    # The default TLS configuration looks CAs up by subject hash; the next free suffix is ours.
    hash=$(openssl x509 -hash -noout -in "$installed")
    n=0
    while [ -e "$store/$hash.$n" ] || [ -L "$store/$hash.$n" ]; do n=$((n + 1)); done
    ln -s "$(basename "$installed")" "$store/$hash.$n"
fi

peer_publish "TEST_CA_CERT=$scratch/ca.pem" "TEST_CA_SERVER_CERT=$scratch/server.pem" \
    "TEST_CA_SERVER_KEY=$scratch/server.key" "TEST_CA_ROGUE_CERT=$scratch/rogue.pem" \
    "TEST_CA_ROGUE_SERVER_CERT=$scratch/rogue-server.pem" \
    "TEST_CA_ROGUE_SERVER_KEY=$scratch/rogue-server.key" "TEST_CA_INSTALLED=$installed" \
    "TEST_CA_UNAVAILABLE=$unavailable"
started=true
