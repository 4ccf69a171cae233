#!/usr/bin/env bash
# Runs a test program inside a network namespace made for it alone, with two printers served by
# snmpsim on private addresses of that namespace. The namespace has only its loopback and a dummy
# interface, so nothing the program sends can leave it.
#   netns-printers.sh <program> [args...]
# The program sees ORV_NETNS_SUBNET (a /30 holding both printers), ORV_NETNS_PANTUM and
# ORV_NETNS_HP (their addresses). Without root, or where namespaces cannot be made, the program
# runs outside one with only ORV_NETNS_UNAVAILABLE, the reason, so it can skip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures/discovery
[ $# -ge 1 ] || { echo "usage: $0 <program> [args...]" >&2; exit 64; }
program=("$@")

skip() {
    export ORV_NETNS_UNAVAILABLE="$1"
    exec "${program[@]}"
}

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "iproute2 is not installed"

subnet=10.213.7.4/30
pantum=10.213.7.5
hp=10.213.7.6
ns=orv-discovery-$$-$RANDOM
scratch=$(mktemp -d /tmp/orv-netns.XXXXXXXX)
chmod 755 "$scratch"
ip netns add "$ns" 2>"$scratch/ip.err" || {
    reason="cannot make a network namespace: $(cat "$scratch/ip.err")"
    rm -rf -- "$scratch"
    skip "$reason"
}

agents=()
in_ns() { ip netns exec "$ns" "$@"; }
cleanup() {
    local pid
    for pid in "${agents[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${agents[@]}"; do wait "$pid" 2>/dev/null || true; done
    # snmpsimd leaves a child of its own behind when it drops to nobody; whatever still runs in
    # the namespace goes with it, else it outlives the test holding the descriptors it inherited.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The namespace: its loopback, and the printers' addresses on a dummy interface (a veth pair whose
# both ends stay inside where the dummy driver is missing). Nothing reaches outside.
make_namespace() {
    ip -n "$ns" link set lo up
    # No IPv6 chatter (router solicitations, address checks) between the interfaces either.
    in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    if ! ip -n "$ns" link add orv0 type dummy 2>/dev/null; then
        ip -n "$ns" link add orv0 type veth peer name orv1
        ip -n "$ns" link set orv1 up
    fi
    ip -n "$ns" addr add "$pantum/30" dev orv0
    ip -n "$ns" addr add "$hp/30" dev orv0
    ip -n "$ns" link set orv0 up
}
if ! make_namespace 2>"$scratch/ip.err"; then
    reason="cannot set up the network namespace: $(tr '\n' ' ' <"$scratch/ip.err")"
    trap - EXIT
    cleanup
    skip "$reason"
fi

serve() {
    local name=$1 address=$2 dir=$scratch/$1
    mkdir -p "$dir/data" "$dir/cache"
    cp -a "$fixtures/$name/." "$dir/data/"
    chmod -R u+rwX,go+rX "$dir"
    # snmpsimd refuses to serve as root; its cache must be writable by the user it becomes.
    chown nobody:nogroup "$dir/cache"
    in_ns /usr/bin/snmpsimd --data-dir="$dir/data" --cache-dir="$dir/cache" \
        --agent-udpv4-endpoint="$address:161" --process-user=nobody --process-group=nogroup \
        --logging-method=stderr </dev/null >"$dir/snmpsimd.log" 2>&1 &
    agents+=("$!")
}

# True when the agent of fixture $1 answers on $2 with the community its data file names.
answers() {
    local community
    community=$(find "$fixtures/$1" -maxdepth 1 -name '*.snmprec' -printf '%f\n' | head -n 1)
    in_ns env MIBS= snmpget -v2c -c "${community%.snmprec}" -r 0 -t 0.3 -Oqv "$2:161" \
        1.3.6.1.2.1.1.2.0 >/dev/null 2>&1
}

serve pantum "$pantum"
serve hp "$hp"
deadline=$((SECONDS + 15))
for agent in "pantum $pantum" "hp $hp"; do
    read -r name address <<<"$agent"
    until answers "$name" "$address"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "snmpsimd did not answer on $address:161 inside $ns" >&2
            tail -n 20 "$scratch"/*/snmpsimd.log >&2
            exit 1
        fi
        sleep 0.05
    done
done

set +e
in_ns env ORV_NETNS_SUBNET="$subnet" ORV_NETNS_PANTUM="$pantum" ORV_NETNS_HP="$hp" \
    "${program[@]}"
status=$?
set -e
exit "$status"
