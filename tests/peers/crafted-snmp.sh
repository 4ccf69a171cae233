#!/usr/bin/env bash
# An SNMP agent on 127.0.0.1 that answers against the rules (see crafted-snmp.py).
#   crafted-snmp.sh start|stop <state dir>
# Publishes CRAFTED_SNMP_HOST, CRAFTED_SNMP_PORT and CRAFTED_SNMP_ENDPOINT (host:port).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_prepare "$@"

if peer_start_port_script CRAFTED_SNMP crafted-snmp "$here/crafted-snmp.py"; then
    started=true
    exit 0
fi
exit 1
