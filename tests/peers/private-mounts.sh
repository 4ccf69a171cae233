#!/usr/bin/env bash
# Runs a test program in a mount namespace of its own, where small file systems are mounted that
# nothing outside sees and that end with it.
#   private-mounts.sh <program> [args...]
# The program sees ORV_PRIVATE_MOUNTS=1 and, running as root, mounts its own. With
# ORV_VOLUME_BYTES set, a tmpfs of that size owned by the unprivileged test user is mounted first
# and the program runs as that user (tests/peers/run-as-test-user.sh), with ORV_SMALL_VOLUME naming
# the volume. Without root, or where the namespace cannot be made, the program runs as it is with
# only ORV_MOUNTS_UNAVAILABLE, the reason, so it can skip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <program> [args...]" >&2; exit 64; }
volume=${ORV_VOLUME_BYTES:-}
program=("$@")
[ -z "$volume" ] || program=("$here/run-as-test-user.sh" "${program[@]}")

skip() {
    export ORV_MOUNTS_UNAVAILABLE="$1"
    unset ORV_PRIVATE_MOUNTS
    exec "${program[@]}"
}

if [ "${ORV_PRIVATE_MOUNTS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || skip "mounting a file system needs root"
    command -v unshare >/dev/null || skip "unshare is not installed"
    if ! why=$(unshare --mount --propagation private true 2>&1); then
        skip "cannot make a mount namespace: $why"
    fi
    export ORV_PRIVATE_MOUNTS=1
    [ -n "$volume" ] || exec unshare --mount --propagation private "${program[@]}"
    exec unshare --mount --propagation private "$0" "$@"
fi
[ -n "$volume" ] || exec "${program[@]}"

# Inside the namespace: the test user's volume, gone with the namespace; its mount point is removed
# once the program has ended.
user=${ORV_TEST_USER:-orvtest}
if ! id -u "$user" >/dev/null 2>&1; then
    echo "test user $user is missing: run scripts/setup.sh test" >&2
    exit 1
fi
point=$(mktemp -d /tmp/orv-volume.XXXXXXXX)
mount -t tmpfs -o "size=$volume,mode=0700,uid=$(id -u "$user"),gid=$(id -g "$user")" tmpfs "$point"
export ORV_SMALL_VOLUME=$point
status=0
"${program[@]}" || status=$?
umount "$point" && rmdir "$point"
exit "$status"
