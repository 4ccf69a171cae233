#!/usr/bin/env bash
# Sets up a Debian 12 machine for Harborlamp, builds it, then runs the collector or the tests.
#   scripts/setup.sh run [collector options...]   install what is missing, build, run the collector
#   scripts/setup.sh test                         install what is missing, build, run every test
set -euo pipefail

mode=${1:-}
[ $# -gt 0 ] && shift
case "$mode" in
    run|test) ;;
    *) echo "usage: $0 run|test" >&2; exit 64 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
packages=(
    g++ cmake ninja-build make pkg-config git clang-format
    qt6-base-dev libsnmp-dev libssl-dev libsqlite3-dev sqlite3 snmp snmpd snmpsim python3
    python3-aiosmtpd python3-cryptography python3-gi gir1.2-glib-2.0 libglib2.0-bin xvfb xauth
    fonts-noto-core desktop-file-utils dbus acl iproute2 util-linux passwd libgtest-dev tzdata
    libgmock-dev libbenchmark-dev openssl libfontconfig-dev strace
)
test_user=orvtest

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# Ownership tests switch to this user, because root passes every permission check.
if ! id -u "$test_user" >/dev/null 2>&1; then
    as_root useradd --create-home --shell /usr/sbin/nologin "$test_user"
fi

cd "$root"
jobs=$(nproc)
# A build directory made by another generator cannot be configured again: start it afresh.
if [ -f build/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/CMakeCache.txt; then
    rm -rf build
fi
# A checkout builds with its revision as the source commit, so an installed build can be recognised.
commit=$(git -C "$root" rev-parse HEAD 2>/dev/null || true)
cmake --preset default -DORV_SOURCE_COMMIT="$commit" >/dev/null
if [ "$mode" = test ]; then
    cmake --build --preset default -j "$jobs"
    # Programs under test are run by the test user too: let it reach the build tree.
    chmod -R go+rX "$root/build" 2>/dev/null || true
    exec ctest --preset default -j "$jobs" --timeout 600
fi

cmake --build --preset default -j "$jobs" --target orv_programs
exec "$root/build/service/orv-collector" "$@"
