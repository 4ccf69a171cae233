#!/usr/bin/env bash
# Fails when a C++ file includes a header of a module its module may not use.
#   scripts/check-layers.sh [source directory]
# A module's files may include their own module's headers and those of the modules on its row.
# Its tests (<module>/tests/) may also include their own test support, the test support of the
# modules on the row, and tests/support; so may the benchmarks. A new top-level module adds its
# row below in the same commit that adds the module.
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# core/headers is core's header-only target (orv_core_headers), email/settings/ the e-mail settings
# validator that needs only Qt Core, cloud/client/ the cloud service's HTTPS client and its
# transport interface. seams/ holds the interfaces the cloud side implements for the service.
# core/acl (the access-list reader) and updates/root (the updater root and the program names) are
# plain C++ without Qt, for the settings launcher. core/atomic (the atomic file replacement) needs
# only Qt Core, for the card renderer.
# Module            May include (and what those may include)
rules=$(
    cat <<'EOF'
core/headers        -
core/acl            -
core/atomic         -
core                core/acl core/atomic core/headers
storage             core
updates/root        -
updates             updates/root cloud/client storage core
update-helper       updates
update-bootstrap    update-helper
monitoring          storage core
seams               monitoring storage core
service             seams cloud email reports monitoring storage updates core
card-render         core/headers core/atomic
email/settings      core/headers
email               email/settings monitoring storage core
reports             monitoring storage core
cloud/client        core
cloud               cloud/client seams monitoring storage core
settings-ui         email/settings core
launcher            updates/root core/acl
tests/support       core
tests/peers         core
bench               service cloud email reports settings-ui update-bootstrap update-helper updates card-render
EOF
)
# Files that belong to a part of a module rather than to the module itself.
# part_of <path> sets part to the module (or part of one) that the path belongs to.
part_of() {
    case "$1" in
        core/headers/*) part=core/headers ;;
        core/platform/posix_acl.*) part=core/acl ;;
        core/platform/atomic_file.*) part=core/atomic ;;
        updates/platform/updater_root.* | updates/platform/program_names.h) part=updates/root ;;
        cloud/client/*) part=cloud/client ;;
        email/settings/*) part=email/settings ;;
        tests/support/*) part=tests/support ;;
        tests/peers/*) part=tests/peers ;;
        *) part=${1%%/*} ;;
    esac
}

declare -A allowed
while read -r module uses; do
    [ "$uses" = - ] && uses=
    allowed[$module]=$uses
done <<<"$rules"

# A module on a row may also use what the modules on that row use: core implies core/headers.
may_use() {
    local module=$1 wanted=$2 used
    [ "$module" = "$wanted" ] && return 0
    for used in ${allowed[$module]}; do
        [ "$used" = "$wanted" ] && return 0
        may_use "$used" "$wanted" && return 0
    done
    return 1
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files -- '*.cpp' '*.h')
else
    files=$(find . -path './build*' -prune -o -path './.*' -prune -o \
        \( -name '*.cpp' -o -name '*.h' \) -type f -print | sed 's|^\./||' | sort)
fi

failures=0
unknown=()
for file in $files; do
    top=${file%%/*}
    [ "$top" = "$file" ] && continue
    part_of "$file"
    module=$part
    testing=false
    case "$file" in
        tests/support/* | */tests/* | bench/*) testing=true ;;
    esac
    if [ -z "${allowed[$module]+set}" ]; then
        unknown+=("$top")
        continue
    fi
    while IFS=: read -r line header; do
        header=${header#*\"}
        header=${header%%\"*}
        [[ "$header" == */* ]] || continue
        part_of "$header"
        target=$part
        # Only folders of this tree are modules; anything else is a system or Qt header.
        [ -d "${header%%/*}" ] || continue
        if [[ "$header" == */tests/* || "$target" == tests/support ]]; then
            if $testing; then
                [ "$target" = tests/support ] && continue
                part_of "${header%%/tests/*}/"
                may_use "$module" "$part" && continue
            fi
        elif may_use "$module" "$target"; then
            continue
        fi
        who=$module uses=${allowed[$module]:-only itself}
        if $testing; then
            who="$module tests" uses="$uses, their test support, its own and tests/support"
        fi
        echo "$file:$line: includes \"$header\": $who may use $uses"
        failures=$((failures + 1))
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done

if [ ${#unknown[@]} -gt 0 ]; then
    for top in $(printf '%s\n' "${unknown[@]}" | sort -u); do
        echo "$top/: a module without a row: add its row to scripts/check-layers.sh"
        failures=$((failures + 1))
    done
fi
if [ "$failures" -gt 0 ]; then
    echo
    echo "Includes across modules that are not allowed: $failures. The allowed includes:"
    echo "$rules"
    exit 1
fi
echo "Layer check passed."
