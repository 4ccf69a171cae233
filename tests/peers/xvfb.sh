#!/usr/bin/env bash
# An X server of the tests' own (Xvfb, no TCP), for programs that open real windows.
#   xvfb.sh start|stop <state dir>
# Publishes XVFB_DISPLAY (":N") and XVFB_FRAMEBUFFER (the screen as an XWD file, kept current).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer-lib.sh"
peer_prepare "$@"

scratch=$(peer_scratch)
# The server picks a free display itself and writes its number to descriptor 3.
peer_launch "$scratch" "$scratch/xvfb.log" bash -c \
    'exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -fbdir "$1" 3>"$1/display"' \
    xvfb "$scratch"
for _ in $(seq 400); do
    if [ -s "$scratch/display" ]; then
        peer_publish "XVFB_DISPLAY=:$(tr -d '[:space:]' <"$scratch/display")" \
            "XVFB_FRAMEBUFFER=$scratch/Xvfb_screen0"
        started=true
        exit 0
    fi
    peer_alive "$peer_pid" || break
    sleep 0.025
done
cat "$scratch/xvfb.log" >&2
exit 1
