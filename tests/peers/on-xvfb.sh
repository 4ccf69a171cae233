#!/usr/bin/env bash
# Runs a widgets test program on the X server of the xvfb fixture rather than offscreen.
#   on-xvfb.sh <program> [arguments...]
set -euo pipefail
display=$(sed -n 's/^XVFB_DISPLAY=//p' "$ORV_PEERS_DIR/xvfb/env" 2>/dev/null || true)
if [ -z "$display" ]; then
    echo "the xvfb peer did not start" >&2
    exit 1
fi
DISPLAY=$display QT_QPA_PLATFORM=xcb exec "$@"
