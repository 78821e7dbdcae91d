#!/usr/bin/env bash
# quillgate-proxy as a command: options, exit statuses, start-up failures, the state file and
# the root certificate in the data directory, and signals.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

run() { # captures OUT, ERR and CODE of one bounded run of the proxy
    timeout 20 "$QG_PROXY_BIN" "$@" >"$WORK/run.out" 2>"$WORK/run.err" </dev/null
    CODE=$?
    OUT=$(cat "$WORK/run.out"); ERR=$(cat "$WORK/run.err")
}

# --- options
run --help
expect_eq "--help exits 0" 0 "$CODE"
expect_contains "--help prints the usage on standard output" "usage: " "$OUT"
expect_contains "--help names every option" "--allow PATTERN" "$OUT"
expect_contains "--help names --allow-client" "--allow-client CIDR" "$OUT"
expect_contains "--help names --max-request-body" "--max-request-body BYTES" "$OUT"
expect_contains "--help names --head-timeout" "--head-timeout SECONDS" "$OUT"
expect_contains "--help names --idle-timeout" "--idle-timeout SECONDS" "$OUT"
expect_contains "--help names --session" "--session DIR" "$OUT"
expect_contains "--help names --export-har" "--export-har FILE --session DIR" "$OUT"
run --version
expect_eq "--version exits 0" 0 "$CODE"
if [[ $OUT =~ ^quillgate-proxy\ [0-9]+\.[0-9]+\.[0-9]+ ]]; then pass "--version prints name and version"; else fail "--version prints name and version" "$OUT"; fi

# Each row: arguments | what standard error must say. All are usage errors: status 2, the usage
# line on standard error, nothing on standard output, and no proxy started.
while IFS='|' read -r args message; do
    read -r -a argv <<<"$args"
    run "${argv[@]}"
    if [[ $CODE == 2 && $ERR == *"$message"* && $ERR == *"usage: "* && -z $OUT ]]; then
        pass "usage error: $args"
    else
        fail "usage error: $args" "status $CODE" "stderr: $ERR" "stdout: $OUT"
    fi
done <<'ROWS'
--bogus|unknown option '--bogus'
-x|unknown option '-x'
stray|unexpected argument 'stray'
--port|option '--port' needs a value
--port abc|invalid port 'abc'
--port 65536|invalid port '65536'
--port -1|invalid port '-1'
--port=12x|invalid port '12x'
--data-dir=|needs a non-empty value
--allow|option '--allow' needs a value
--allow-client 10.0.0.1/8|invalid --allow-client: '10.0.0.1/8' has address bits set past its prefix length
--allow-client lan|invalid --allow-client: 'lan' is not an IP address or a network
--allow-client|option '--allow-client' needs a value
--max-request-body 1T|invalid request body limit '1T'
--max-request-body -5|invalid request body limit '-5'
--max-request-body 99999999999G|invalid request body limit '99999999999G'
--head-timeout 0|invalid head timeout '0' (whole seconds, 1 to 2147483647)
--head-timeout 1.5|invalid head timeout '1.5'
--head-timeout=-3|invalid head timeout '-3'
--head-timeout|option '--head-timeout' needs a value
--idle-timeout abc|invalid idle timeout 'abc' (whole seconds, 1 to 2147483647)
--idle-timeout 2147483648|invalid idle timeout '2147483648'
--jsonl --port 1 -- extra|unexpected argument 'extra'
--session|option '--session' needs a value
--session=|option '--session' needs a folder name
--export-har out.har|option '--export-har' needs '--session DIR'
--export-har out.har --har other.har --session s|options '--export-har' and '--har' cannot be combined
ROWS

# --- first start: an empty data directory gets the root certificate; the state file is not written
DATA=$WORK/data
start_proxy first --data-dir "$DATA" --port 0 || { fail "first start"; finish; exit; }
pass "starts with an empty data directory and prints Listening on :$PROXY_PORT"
if openssl x509 -in "$DATA/root-ca.cert.pem" -noout -subject 2>/dev/null | grep -q 'CN *= *Quillgate Root CA'; then
    pass "root certificate created with the common name Quillgate Root CA"
else
    fail "root certificate created with the common name Quillgate Root CA" "$(ls -l "$DATA")"
fi
key_mode=$(stat -c %a "$DATA/root-ca.key.pem" 2>/dev/null)
expect_eq "root key is readable by its owner only" 600 "$key_mode"
first_root=$(cat "$DATA/root-ca.cert.pem")
stop_proxy "$PROXY_PID" INT
expect_eq "SIGINT stops the proxy with status 0" 0 "$STOP_STATUS"
[[ ! -e $DATA/settings.json ]] && pass "--port is not written to the state file" || fail "--port is not written to the state file" "$(cat "$DATA/settings.json")"

# --- second start: the configured port of a valid state file, the same root certificate
reserve_port port
write_state "$DATA/settings.json" "$port" '[]' true '[]'
start_proxy second --data-dir "$DATA" || { fail "start with a state file"; finish; exit; }
expect_eq "listens on the state file's port" "$port" "$PROXY_PORT"
expect_eq "reuses the stored root certificate" "$first_root" "$(cat "$DATA/root-ca.cert.pem")"

# --- the port is taken: start-up failure text, status 1
run --data-dir "$DATA"
expect_eq "a port in use exits 1" 1 "$CODE"
if [[ $ERR =~ ^Could\ not\ listen\ on\ port\ $port:\ .+\.\ Pick\ another\ port\ in\ Setup\.$ ]]; then
    pass "a port in use prints the listening failure"
else
    fail "a port in use prints the listening failure" "stderr: $ERR"
fi
expect_eq "a failed start prints nothing on standard output" "" "$OUT"
stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM stops the proxy with status 0" 0 "$STOP_STATUS"

# --- an invalid state file (no "mockRules") is ignored as a whole: the default port 9090 is
# tried, whatever else holds that port on this machine
write_state "$WORK/bad/settings.json" "$port" '[]' true '[]'
python3 - "$WORK/bad/settings.json" <<'PY'
import json, sys
path = sys.argv[1]
data = json.load(open(path))
del data["mockRules"]
json.dump(data, open(path, "w"))
PY
"$QG_PROXY_BIN" --data-dir "$WORK/bad" >"$WORK/bad.out" 2>"$WORK/bad.err" </dev/null &
bad_pid=$!
PIDS+=("$bad_pid")
if wait_for_line "$WORK/bad.out" '^Listening on :9090$' 20 "$bad_pid" ||
   grep -q '^Could not listen on port 9090: ' "$WORK/bad.err"; then
    pass "an invalid state file gives the default configuration (port 9090)"
else
    fail "an invalid state file gives the default configuration (port 9090)" "$(cat "$WORK/bad.out" "$WORK/bad.err")"
fi
stop_proxy "$bad_pid" TERM

# --- --head-timeout and --idle-timeout reach the server: a head left unfinished gets the 408,
# a connection that sends nothing is closed without an answer
start_proxy timeouts --data-dir "$DATA" --port 0 --head-timeout 1 --idle-timeout 2 ||
    { fail "start with --head-timeout and --idle-timeout"; finish; exit; }
timeouts=$(python3 - "$PROXY_PORT" <<'PY'
import socket, sys, time
def session(first):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    if first:
        s.sendall(first)
    start, got = time.monotonic(), b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return time.monotonic() - start, got
waited, got = session(b"GET http://example.test/ HTTP/1.1\r\nHost: exa")
print("head", round(waited), got.split(b"\r\n")[0].decode(), got.endswith(b"within 1 seconds"))
waited, got = session(b"")
print("idle", round(waited), len(got))
PY
)
expect_contains "--head-timeout 1: an unfinished head gets 408 after a second" "head 1 HTTP/1.1 408 Request Timeout True" "$timeouts"
expect_contains "--idle-timeout 2: a silent connection is closed after two seconds, unanswered" "idle 2 0" "$timeouts"
stop_proxy "$PROXY_PID" TERM

# --- --jsonl into a pipe that nobody reads (full from the start): requests are still answered,
# and SIGTERM still ends the command, giving up on the unread output
mkfifo "$WORK/unread"
exec 7<>"$WORK/unread" # holds the pipe open, and never reads it
python3 - <<'PY'
import errno, os
fd = os.open("/dev/fd/7", os.O_WRONLY | os.O_NONBLOCK)
try:
    while True:
        os.write(fd, b"#" * 4096)
except BlockingIOError:
    pass
PY
"$QG_PROXY_BIN" --jsonl --data-dir "$DATA" --port 0 >"$WORK/unread" 2>"$WORK/unread.err" </dev/null &
PROXY_PID=$!
PIDS+=("$PROXY_PID")
wait_for_line "$WORK/unread.err" '^Listening on :[0-9]+$' 20 "$PROXY_PID" ||
    { fail "start with --jsonl into a full pipe" "$(cat "$WORK/unread.err")"; finish; exit; }
PROXY_PORT=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/unread.err" | head -1)
answered=$(for i in 1 2 3; do
    curl -s -o /dev/null -w '%{http_code} ' --max-time 10 -x "http://127.0.0.1:$PROXY_PORT" http://127.0.0.1:1/
done)
expect_eq "requests are answered while standard output is not read" "502 502 502 " "$answered"
stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM ends the command although its output is not read" 0 "$STOP_STATUS"
exec 7<&-

# --- the root certificate cannot be made: the data directory is a file
touch "$WORK/not-a-directory"
run --data-dir "$WORK/not-a-directory" --port 0
expect_eq "a root certificate failure exits 1" 1 "$CODE"
if [[ $ERR == "Could not create the root certificate: "?* ]]; then
    pass "a root certificate failure prints its text"
else
    fail "a root certificate failure prints its text" "stderr: $ERR"
fi

finish
