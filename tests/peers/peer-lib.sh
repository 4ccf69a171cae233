# Sourced by the peer scripts. A peer runs detached from CTest in a scratch directory made by
# mktemp; <state dir>/pid records "PID SCRATCH" so that stop (or the next start, after an aborted
# run) finds it again, and <state dir>/env holds the KEY=VALUE lines the tests read.

peer_usage() {
    echo "usage: $0 start|stop <state dir>" >&2
    exit 64
}

# Parses "start|stop <state dir>" into $peer_action and $peer_state.
peer_begin() {
    [ $# -ge 2 ] || peer_usage
    peer_action=$1
    peer_state=$2
    case "$peer_action" in start|stop) ;; *) peer_usage ;; esac
    mkdir -p "$peer_state"
    # Tests run as the unprivileged test user read the env file too, whatever the umask. The parent
    # only gains read and search: it may be a shared directory such as /tmp, whose mode stays.
    chmod go+rx "$(dirname "$peer_state")"
    chmod 755 "$peer_state"
}

peer_alive() {
    local status
    status=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$status" ] && [ "$status" != Z ]
}

# True when PID still runs with SCRATCH on its command line, so a reused PID is never killed.
peer_owns() {
    local pid=$1 scratch=$2
    [ -n "$pid" ] && [ -n "$scratch" ] && peer_alive "$pid" &&
        tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$scratch"
}

peer_kill() {
    local pid=$1 scratch=$2 i
    peer_owns "$pid" "$scratch" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 40); do
        peer_alive "$pid" || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# Stops the recorded peer, if any, and removes its scratch directory and published values.
peer_stop() {
    local pid="" scratch=""
    if [ -f "$peer_state/pid" ]; then
        read -r pid scratch <"$peer_state/pid" || true
        peer_kill "$pid" "$scratch"
        case "$scratch" in
            /tmp/orv-peer.*) rm -rf -- "$scratch" ;;
        esac
    fi
    rm -f "$peer_state/pid" "$peer_state/env" "$peer_state/env.tmp"
}

# A fresh scratch directory that an agent running as nobody can traverse.
peer_scratch() {
    local dir
    dir=$(mktemp -d /tmp/orv-peer.XXXXXXXX)
    chmod 755 "$dir"
    echo "$dir"
}

# Starts "$@" detached from CTest (own session, no inherited terminal or pipes) with its output in
# LOG; sets $peer_pid and records it with SCRATCH.
peer_launch() {
    local scratch=$1 log=$2
    shift 2
    setsid "$@" </dev/null >>"$log" 2>&1 &
    peer_pid=$!
    echo "$peer_pid $scratch" >"$peer_state/pid"
}

# A UDP port on 127.0.0.1 that was free a moment ago; callers retry when it is taken meanwhile.
peer_free_udp_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Writes the KEY=VALUE arguments as the peer's env file, atomically.
peer_publish() {
    printf '%s\n' "$@" >"$peer_state/env.tmp"
    chmod 644 "$peer_state/env.tmp"
    mv -f "$peer_state/env.tmp" "$peer_state/env"
}

# Starts a Python peer that binds its own port on 127.0.0.1 and writes it to the file named by its
# last argument, then publishes <PREFIX>_HOST, <PREFIX>_PORT and <PREFIX>_ENDPOINT.
#   peer_start_port_script <PREFIX> <name> <script> [script args...]
# Answers 0 once published; prints the peer's log and answers 1 when it never came up.
peer_start_port_script() {
    local prefix=$1 name=$2 script=$3
    shift 3
    local scratch port
    scratch=$(peer_scratch)
    # The peer binds the port itself, so no other process can take it between choosing and listening.
    peer_launch "$scratch" "$scratch/$name.log" /usr/bin/python3 "$script" "$@" "$scratch/port"
    for _ in $(seq 400); do
        if [ -s "$scratch/port" ]; then
            port=$(cat "$scratch/port")
            peer_publish "${prefix}_HOST=127.0.0.1" "${prefix}_PORT=$port" \
                "${prefix}_ENDPOINT=127.0.0.1:$port"
            return 0
        fi
        peer_alive "$peer_pid" || break
        sleep 0.025
    done
    cat "$scratch/$name.log" >&2
    return 1
}

# The common start of a peer script: read the arguments and stop a leftover; "stop" ends here.
# On "start", a peer that never came up (started stays false) is stopped again on the way out.
peer_prepare() {
    peer_begin "$@"
    peer_stop
    [ "$peer_action" = stop ] && exit 0
    started=false
    trap '[ "$started" = true ] || peer_stop' EXIT
    trap 'exit 1' HUP INT TERM
}

# Sets $certificates to the server certificate and key of the test-ca fixture beside this peer's
# state, then those of the certificate nobody trusts; fails when that fixture has not run.
peer_test_ca_certificates() {
    local env
    env=$(dirname "$peer_state")/test-ca/env
    ca_value() { sed -n "s/^$1=//p" "$env" 2>/dev/null || true; }
    certificates=("$(ca_value TEST_CA_SERVER_CERT)" "$(ca_value TEST_CA_SERVER_KEY)"
        "$(ca_value TEST_CA_ROGUE_SERVER_CERT)" "$(ca_value TEST_CA_ROGUE_SERVER_KEY)")
    [ -n "${certificates[0]}" ] || { echo "the test-ca fixture has not run" >&2; return 1; }
}
