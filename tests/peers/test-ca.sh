#!/usr/bin/env bash
# A per-run test CA with server certificates, trusted through the system store while it runs.
#   test-ca.sh start|stop <state dir>
# Publishes TEST_CA_DIR, a directory with
#   ca.pem                          the trusted CA
#   localhost.pem, localhost.key    for localhost and 127.0.0.1, issued by it
#   other-name.pem, other-name.key  for other-name.invalid only, issued by it
#   untrusted-ca.pem, untrusted.pem, untrusted.key   a second CA nobody trusts, and its
#                                   certificate for localhost and 127.0.0.1
# As root ca.pem goes into /etc/ssl/certs twice (as a .pem for Qt's list of system certificates,
# and as its subject-hash link for OpenSSL's directory lookup) and TEST_CA_INSTALLED=1 is
# published; without root TEST_CA_UNAVAILABLE holds the reason. Every install is recorded under
# /var/lib/orv-test-ca with the state directory that owns it, so a start removes only the
# leftovers of its own state directory or of one that no longer exists, never another run's CA
# (installed files are named orv-run-ca-<tag>.pem).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_begin "$@"

certs=/etc/ssl/certs
records=/var/lib/orv-test-ca
owner=$(cd "$peer_state" && pwd)
tag=$(printf '%s' "$owner" | sha256sum | cut -c1-16)

# Removes the CA that RECORD describes: its .pem and the hash link that points at it.
uninstall() {
    local record=$1 pem link
    pem=$(sed -n 's/^pem=//p' "$record")
    link=$(sed -n 's/^link=//p' "$record")
    case "$pem" in "$certs"/orv-run-ca-*.pem) ;; *) rm -f "$record"; return 0 ;; esac
    if [ -n "$link" ] && [ "$(readlink "$link" 2>/dev/null)" = "$pem" ]; then rm -f "$link"; fi
    rm -f "$pem" "$record"
}

sweep() {
    [ -d "$records" ] || return 0
    local record state
    for record in "$records"/*; do
        [ -f "$record" ] || continue
        state=$(sed -n 's/^owner=//p' "$record")
        if [ "$state" = "$owner" ] || [ ! -d "$state" ]; then uninstall "$record"; fi
    done
}

stop_ca() {
    if [ "$(id -u)" -eq 0 ]; then sweep; fi
    if [ -f "$peer_state/scratch" ]; then
        scratch=$(cat "$peer_state/scratch")
        case "$scratch" in /tmp/orv-peer.*) rm -rf -- "$scratch" ;; esac
    fi
    rm -f "$peer_state/scratch" "$peer_state/env" "$peer_state/env.tmp"
}

stop_ca
[ "$peer_action" = stop ] && exit 0

started=false
trap '[ "$started" = true ] || stop_ca' EXIT
trap 'exit 1' HUP INT TERM

scratch=$(peer_scratch)
echo "$scratch" >"$peer_state/scratch"
run=$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')

quiet() { "$@" >/dev/null 2>&1; }

make_ca() {
    quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=Harborlamp test CA $2 $run" -keyout "$scratch/$1.key" -out "$scratch/$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
}

# make_server <name> <ca> <subjectAltName>
make_server() {
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
        -keyout "$scratch/$1.key" -out "$scratch/$1.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" \
        >"$scratch/$1.ext"
    quiet openssl x509 -req -in "$scratch/$1.csr" -CA "$scratch/$2.pem" -CAkey "$scratch/$2.key" \
        -CAcreateserial -days 2 -extfile "$scratch/$1.ext" -out "$scratch/$1.pem"
}

make_ca ca trusted
make_ca untrusted-ca untrusted
make_server localhost ca "DNS:localhost,IP:127.0.0.1"
make_server other-name ca "DNS:other-name.invalid"
make_server untrusted untrusted-ca "DNS:localhost,IP:127.0.0.1"
rm -f "$scratch"/*.csr "$scratch"/*.ext "$scratch"/*.srl "$scratch/ca.key" "$scratch/untrusted-ca.key"
chmod 644 "$scratch"/*

if [ "$(id -u)" -ne 0 ]; then
    peer_publish TEST_CA_DIR="$scratch" "TEST_CA_UNAVAILABLE=installing a CA into the system store needs root"
    started=true
    exit 0
fi

mkdir -p "$records"
pem=$certs/orv-run-ca-$tag.pem
hash=$(openssl x509 -hash -noout -in "$scratch/ca.pem")
link=""
for n in 0 1 2 3 4 5 6 7 8 9; do
    if [ ! -e "$certs/$hash.$n" ]; then link=$certs/$hash.$n; break; fi
done
[ -n "$link" ] || { echo "no free hash link for the test CA" >&2; exit 1; }
printf 'owner=%s\npem=%s\nlink=%s\n' "$owner" "$pem" "$link" >"$records/$tag"
cp "$scratch/ca.pem" "$pem"
chmod 644 "$pem"
ln -s "$pem" "$link"
peer_publish TEST_CA_DIR="$scratch" TEST_CA_INSTALLED=1
started=true
