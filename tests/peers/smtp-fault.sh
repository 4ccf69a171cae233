#!/usr/bin/env bash
# The scripted mail server of smtp-fault.py, with the certificates of the test-ca fixture.
#   smtp-fault.sh start|stop <state dir>
# Publishes SMTP_FAULT_HOST, SMTP_FAULT_PORT (its control port) and SMTP_FAULT_ENDPOINT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_prepare "$@"

peer_test_ca_certificates || exit 1
peer_start_port_script SMTP_FAULT smtp-fault "$here/smtp-fault.py" "${certificates[@]}" || exit 1
started=true
