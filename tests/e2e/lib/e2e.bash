# Shared helpers of the end-to-end scripts: sourced, never run. Everything a script starts is
# remembered by process id and stopped on exit; every wait is bounded.
set -uo pipefail

: "${QG_PROXY_BIN:?QG_PROXY_BIN must name the quillgate-proxy binary}"
E2E_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d -t qg-e2e.XXXXXX)
PIDS=()
PASSED=0
FAILED=0
SKIPPED=0

e2e_cleanup() {
    local pid i
    for pid in "${PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${PIDS[@]}"; do
        for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    if [[ ${QG_E2E_KEEP:-0} == 1 ]]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

pass() { PASSED=$((PASSED + 1)); echo "PASS $1"; }
fail() {
    FAILED=$((FAILED + 1)); echo "FAIL $1"
    shift
    local line
    for line in "$@"; do echo "     $line"; done
}
skip() { SKIPPED=$((SKIPPED + 1)); echo "SKIP $1: $2"; }

# check NAME COMMAND...: passes when the command succeeds.
check() {
    local name=$1; shift
    if "$@"; then pass "$name"; else fail "$name" "command failed: $*"; fi
}
# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1" "expected: $2" "actual:   $3"; fi
}
# expect_contains NAME NEEDLE HAYSTACK
expect_contains() {
    if [[ $3 == *"$2"* ]]; then pass "$1"; else fail "$1" "expected to contain: $2" "actual: ${3:0:600}"; fi
}

finish() {
    echo "$PASSED passed, $FAILED failed, $SKIPPED skipped"
    [[ $FAILED -eq 0 ]]
}

# reserve_port VAR: sets VAR to a port that a helper holds bound (SO_REUSEADDR, never listening)
# until the script ends. Meanwhile no port-0 bind and no outgoing connection, in any process, is
# handed that number, while the proxy, which sets SO_REUSEADDR, can still listen on it; binding,
# closing and passing the number on would race every other program that picks a port.
reserve_port() {
    local file="$WORK/reserved-port.$BASHPID.$RANDOM" i
    python3 -c '
import os, signal, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 0))
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
signal.pause()
' "$file" </dev/null >/dev/null 2>&1 &
    PIDS+=($!)
    for i in $(seq 100); do [[ -s $file ]] && break; sleep 0.05; done
    printf -v "$1" '%s' "$(cat "$file" 2>/dev/null)"
}

# wait_for_line FILE REGEX SECONDS [PID]: waits until FILE has a line matching REGEX; fails early
# when PID has exited.
wait_for_line() {
    local file=$1 regex=$2 seconds=$3 pid=${4:-} i
    for i in $(seq $((seconds * 20))); do
        grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
        if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
            grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
            return 1
        fi
        sleep 0.05
    done
    return 1
}

# start_origin NAME HOST LABEL [CERT KEY]: a python origin on HOST and a free port; sets
# ORIGIN_PORT.
start_origin() {
    local name=$1 host=$2 label=$3 cert=${4:-} key=${5:-}
    local tls=()
    [[ -n $cert ]] && tls=(--cert "$cert" --key "$key")
    python3 "$E2E_LIB/origin.py" --host "$host" --label "$label" "${tls[@]}" \
        >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
    PIDS+=($!)
    if ! wait_for_line "$WORK/$name.out" '^PORT [0-9]+' 15 $!; then
        echo "origin $name did not start:"; cat "$WORK/$name.err"; return 1
    fi
    ORIGIN_PORT=$(awk '/^PORT/ {print $2; exit}' "$WORK/$name.out")
}

# make_origin_certificates: an origin CA and one leaf for 127.0.0.2 to 127.0.0.9, in
# $WORK/origin-ca.pem, $WORK/origin.pem and $WORK/origin.key.
make_origin_certificates() {
    local san="IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:127.0.0.9"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=Quillgate e2e origin CA" -keyout "$WORK/origin-ca.key" -out "$WORK/origin-ca.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        >/dev/null 2>&1 || return 1
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.2" \
        -keyout "$WORK/origin.key" -out "$WORK/origin.csr" >/dev/null 2>&1 || return 1
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
        "$san" >"$WORK/origin.ext"
    openssl x509 -req -in "$WORK/origin.csr" -CA "$WORK/origin-ca.pem" -CAkey "$WORK/origin-ca.key" \
        -CAcreateserial -days 2 -extfile "$WORK/origin.ext" -out "$WORK/origin.pem" >/dev/null 2>&1
}

# write_state FILE PORT FOCUS_JSON_ARRAY VERIFY RULES_JSON_ARRAY: a state file.
write_state() {
    mkdir -p "$(dirname "$1")"
    cat >"$1" <<JSON
{
  "configuration": {
    "focusHosts": $3,
    "interceptScope": "focusedHosts",
    "maxCapturedBodyBytes": 10485760,
    "port": $2,
    "verifyUpstreamCertificates": $4
  },
  "mockRules": $5
}
JSON
}

# start_proxy NAME ARGS...: runs quillgate-proxy with ARGS (stdout to $WORK/NAME.out, stderr to
# $WORK/NAME.err), waits for "Listening on :N"; sets PROXY_PID and PROXY_PORT.
start_proxy() {
    local name=$1; shift
    local jsonl=0 arg listen
    for arg in "$@"; do [[ $arg == --jsonl ]] && jsonl=1; done
    "$QG_PROXY_BIN" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
    PROXY_PID=$!
    PIDS+=("$PROXY_PID")
    listen=$WORK/$name.out
    [[ $jsonl == 1 ]] && listen=$WORK/$name.err
    if ! wait_for_line "$listen" '^Listening on :[0-9]+$' 20 "$PROXY_PID"; then
        echo "quillgate-proxy did not start:"; cat "$WORK/$name.err"; return 1
    fi
    PROXY_PORT=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$listen" | head -1)
}

# stop_proxy PID [SIGNAL]: sends the signal (TERM by default) and waits up to 10 s; sets
# STOP_STATUS to the exit status, or "timeout" when it did not end. Not for $(...): only this
# shell can wait for its children.
stop_proxy() {
    local pid=$1 signal=${2:-TERM} i
    kill "-$signal" "$pid" 2>/dev/null
    for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; STOP_STATUS=timeout; return
    fi
    wait "$pid"
    STOP_STATUS=$?
}

# jsonl_checks STREAM < snippet: runs lib/jsonl.py over a --jsonl stream and counts its
# PASS and FAIL lines.
jsonl_checks() {
    local line
    while IFS= read -r line; do
        echo "$line"
        case $line in
            "PASS "*) PASSED=$((PASSED + 1)) ;;
            "FAIL "*) FAILED=$((FAILED + 1)) ;;
            "SKIP "*) SKIPPED=$((SKIPPED + 1)) ;;
        esac
    done < <(timeout 60 python3 "$E2E_LIB/jsonl.py" "$1" 2>&1 || echo "FAIL the stream checker itself failed")
}

# While the engine is being built, its unbuilt paths answer with "... is not available yet".
# These probes find that answer and give the reason to skip the cases that need the path (and
# nothing otherwise), so a case is reported as skipped only when the engine itself says the
# path does not exist; any other failure still fails.
# engine_gap_forward PROXY_PORT URL: URL should be one no case counts (its transaction shows).
engine_gap_forward() {
    local body
    body=$(curl -s --max-time 10 --noproxy '' -x "http://127.0.0.1:$1" "$2")
    [[ $body == *"is not available yet"* ]] && echo "the engine does not forward to origin servers yet (it answers: ${body})"
}
# engine_gap_connect PROXY_PORT HOST PORT: a CONNECT that is closed right after its answer.
engine_gap_connect() {
    local answer
    answer=$(timeout 10 python3 - "$1" "$2" "$3" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(("CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (sys.argv[2], sys.argv[3], sys.argv[2], sys.argv[3])).encode())
data = b""
try:
    while b"\r\n\r\n" not in data or data.startswith(b"HTTP/1.1 5"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
print(data.decode("latin-1").replace("\r\n", " "))
PY
)
    [[ $answer == *"is not available yet"* ]] && echo "the engine does not handle CONNECT yet (it answers: ${answer})"
}
# gate REASON CHECK NAME ARGS...: runs the check, or reports NAME as skipped for REASON.
gate() {
    local reason=$1; shift
    if [[ -n $reason ]]; then skip "$2" "$reason"; else "$@"; fi
}
