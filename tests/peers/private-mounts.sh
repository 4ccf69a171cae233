#!/usr/bin/env bash
# Runs a test program in a mount namespace of its own, where it mounts small file systems that
# nothing outside sees and that end with it.
#   private-mounts.sh <program> [args...]
# The program sees ORV_PRIVATE_MOUNTS=1. Without root, or where the namespace cannot be made, it
# runs as it is with only ORV_MOUNTS_UNAVAILABLE, the reason, so it can skip.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <program> [args...]" >&2; exit 64; }
program=("$@")

skip() {
    export ORV_MOUNTS_UNAVAILABLE="$1"
    exec "${program[@]}"
}

[ "$(id -u)" -eq 0 ] || skip "mounting a file system needs root"
command -v unshare >/dev/null || skip "unshare is not installed"
if ! why=$(unshare --mount --propagation private true 2>&1); then
    skip "cannot make a mount namespace: $why"
fi
export ORV_PRIVATE_MOUNTS=1
exec unshare --mount --propagation private "${program[@]}"
