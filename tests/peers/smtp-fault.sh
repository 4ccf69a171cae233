#!/usr/bin/env bash
# The scripted mail server of smtp-fault.py, with the certificates of the test-ca fixture.
#   smtp-fault.sh start|stop <state dir>
# Publishes SMTP_FAULT_HOST, SMTP_FAULT_PORT (its control port) and SMTP_FAULT_ENDPOINT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_prepare "$@"

ca_env=$(dirname "$peer_state")/test-ca/env
ca_value() { sed -n "s/^$1=//p" "$ca_env" 2>/dev/null || true; }
certificates=("$(ca_value TEST_CA_SERVER_CERT)" "$(ca_value TEST_CA_SERVER_KEY)"
    "$(ca_value TEST_CA_ROGUE_SERVER_CERT)" "$(ca_value TEST_CA_ROGUE_SERVER_KEY)")
[ -n "${certificates[0]}" ] || { echo "the test-ca fixture has not run" >&2; exit 1; }
peer_start_port_script SMTP_FAULT smtp-fault "$here/smtp-fault.py" "${certificates[@]}" || exit 1
started=true
