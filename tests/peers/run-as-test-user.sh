#!/usr/bin/env bash
# Runs a test program as the unprivileged test user, because root passes every permission check.
# Run by another user than root, the program already runs unprivileged and is started as it is.
set -euo pipefail
user=${ORV_TEST_USER:-orvtest}
if [ "$(id -u)" -ne 0 ]; then
    exec "$@"
fi
if ! id -u "$user" >/dev/null 2>&1; then
    echo "test user $user is missing: run scripts/setup.sh test" >&2
    exit 1
fi
home=$(getent passwd "$user" | cut -d: -f6)
exec setpriv --reuid="$user" --regid="$user" --clear-groups \
    env HOME="$home" XDG_RUNTIME_DIR= XDG_CONFIG_HOME= TMPDIR=/tmp "$@"
