#!/usr/bin/env bash
# The aiosmtpd mail servers of smtp-server.py, with the certificates of the test-ca fixture.
#   smtp-server.sh start|stop <state dir>
# Publishes SMTP_<MODE>_PORT for each mode (upper case, hyphens as underscores) and SMTP_MESSAGES,
# the directory of the saved messages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_prepare "$@"

peer_test_ca_certificates || exit 1
scratch=$(peer_scratch)
mkdir -m 755 "$scratch/messages"
peer_launch "$scratch" "$scratch/smtp.log" /usr/bin/python3 "$here/smtp-server.py" \
    "${certificates[@]}" "$scratch/messages" "$scratch/ports"
for _ in $(seq 400); do
    if [ -s "$scratch/ports" ]; then
        values=("SMTP_MESSAGES=$scratch/messages")
        while read -r mode port; do
            name=$(echo "$mode" | tr 'a-z-' 'A-Z_')
            values+=("SMTP_${name}_PORT=$port")
        done <"$scratch/ports"
        peer_publish "${values[@]}"
        started=true
        exit 0
    fi
    peer_alive "$peer_pid" || break
    sleep 0.025
done
cat "$scratch/smtp.log" >&2
exit 1
