#!/usr/bin/env bash
# Net-SNMP's snmpd as an SNMPv3 printer: it proxies the snmpsim peer's HP printer (community
# public) and answers only USM users; wrong keys and unknown users get the real Reports.
#   snmpd.sh start|stop <state dir>      (needs the snmpsim fixture started first)
# Publishes SNMPD_HOST, SNMPD_PORT, and the users SNMPD_PRIV_USER (SHA-256/AES authPriv) and
# SNMPD_AUTH_USER (SHA authNoPriv) with their pass phrases SNMPD_AUTH_KEY and SNMPD_PRIV_KEY.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_prepare "$@"

printers=$(sed -n 's/^SNMPSIM_ENDPOINT=//p' "$(dirname "$peer_state")/snmpsim/env" 2>/dev/null || true)
if [ -z "$printers" ]; then
    echo "the snmpsim peer is not running" >&2
    exit 1
fi

auth_key=orv-auth-phrase
priv_key=orv-priv-phrase
scratch=$(peer_scratch)
mkdir "$scratch/persist"
identity=()
if [ "$(id -u)" -eq 0 ]; then
    chown nobody:nogroup "$scratch/persist"
    identity=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

answers() {
    MIBS= snmpget -v3 -u orvpriv -l authPriv -a SHA-256 -A "$auth_key" -x AES -X "$priv_key" \
        -r 0 -t 0.3 -Oqv "127.0.0.1:$1" 1.3.6.1.2.1.1.2.0 >/dev/null 2>&1
}

log=$scratch/snmpd.log
for attempt in 1 2 3 4 5; do
    port=$(peer_free_udp_port)
    cat >"$scratch/snmpd.conf" <<CONF
agentAddress udp:127.0.0.1:$port
[snmp] persistentDir $scratch/persist
createUser orvpriv SHA-256 $auth_key AES $priv_key
createUser orvauth SHA $auth_key
rouser orvpriv priv
rouser orvauth auth
proxy -v 2c -c public $printers .1.3.6.1.2.1.1
proxy -v 2c -c public $printers .1.3.6.1.2.1.25.3
proxy -v 2c -c public $printers .1.3.6.1.2.1.43
CONF
    chmod 644 "$scratch/snmpd.conf"
    # Its own system and printer-device groups would hide the proxied printer's.
    peer_launch "$scratch" "$log" env MIBS= "${identity[@]}" /usr/sbin/snmpd -f -Lo -C \
        -c "$scratch/snmpd.conf" -I -smux,hr_device,system_mib
    deadline=$((SECONDS + 15))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if answers "$port"; then
            peer_publish SNMPD_HOST=127.0.0.1 SNMPD_PORT="$port" SNMPD_PRIV_USER=orvpriv \
                SNMPD_AUTH_USER=orvauth SNMPD_AUTH_KEY="$auth_key" SNMPD_PRIV_KEY="$priv_key"
            started=true
            exit 0
        fi
        peer_alive "$peer_pid" || break
        sleep 0.05
    done
    peer_kill "$peer_pid" "$scratch"
    echo "snmpd did not answer on 127.0.0.1:$port (attempt $attempt)" >&2
done
tail -n 30 "$log" >&2
exit 1
