#!/usr/bin/env bash
# quillgate-proxy --session and --export-har with curl through the proxy to a loopback origin: a
# run written and exported, a run killed with SIGKILL and exported, folders that are no session,
# and the memory of --har with large bodies.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

# A listing of a folder's files with their modes and digests: equal before and after means the
# folder was not changed.
fingerprint() {
    (cd "$1" && find . -type f -printf '%p %m %s\n' | sort && find . -type f -print0 | sort -z |
        xargs -0 -r sha256sum)
}

# entries HAR: one line per entry, "METHOD URL STATUS BODYLENGTH", in the file's order.
entries() {
    /usr/bin/python3 - "$1" <<'PY'
import base64, json, sys
for e in json.load(open(sys.argv[1]))["log"]["entries"]:
    c = e["response"]["content"]
    body = c.get("text", "")
    n = len(base64.b64decode(body)) if c.get("encoding") == "base64" else len(body.encode())
    print(e["request"]["method"], e["request"]["url"], e["response"]["status"], n)
PY
}

start_origin plain 127.0.0.1 plain || { fail "plain origin"; finish; exit; }
OP=$ORIGIN_PORT
DATA=$WORK/data
write_state "$DATA/settings.json" 9 '[]' false '[]'

# --- a run with --session, then --export-har of its folder
start_proxy saved --data-dir "$DATA" --port 0 --session "$WORK/sessions" ||
    { fail "proxy start"; finish; exit; }
C=(curl -s --max-time 15 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" -o /dev/null)
for n in 1 2 3; do "${C[@]}" "http://127.0.0.1:$OP/text?n=$n"; done
"${C[@]}" "http://127.0.0.1:$OP/bytes/300000"
"${C[@]}" -H 'Content-Type: text/plain' --data-binary 'ping pong' "http://127.0.0.1:$OP/echo"
wait_for_line "$WORK/saved.out" 'POST ' 15 "$PROXY_PID"
stop_proxy "$PROXY_PID" INT
expect_eq "the run with --session stops with status 0" 0 "$STOP_STATUS"
FOLDER=$(find "$WORK/sessions" -mindepth 1 -maxdepth 1 -type d | head -1)
if [[ -n $FOLDER ]]; then pass "the run made a session folder"; else fail "the run made a session folder"; finish; exit; fi
expect_eq "the session folder is 0700" 700 "$(stat -c %a "$FOLDER")"
modes=$(find "$FOLDER" -type f -printf '%m\n' | sort -u | tr '\n' ' ')
expect_eq "every file in it is 0600" "600 " "$modes"
before=$(fingerprint "$FOLDER")
timeout 60 "$QG_PROXY_BIN" --export-har "$WORK/saved.har" --session "$FOLDER" \
    >"$WORK/export.out" 2>"$WORK/export.err" </dev/null
expect_eq "--export-har exits 0" 0 "$?"
expect_contains "and says what it wrote" "Wrote 5 transactions to $WORK/saved.har" "$(cat "$WORK/export.out")"
got=$(entries "$WORK/saved.har")
echo "$got" | sed 's/^/     /'
expected="GET http://127.0.0.1:$OP/text?n=1 200 16
GET http://127.0.0.1:$OP/text?n=2 200 16
GET http://127.0.0.1:$OP/text?n=3 200 16
GET http://127.0.0.1:$OP/bytes/300000 200 300000
POST http://127.0.0.1:$OP/echo 200 9"
expect_eq "the export holds every request in start order, bodies whole" "$expected" "$got"
expect_eq "the export did not change the folder" "$before" "$(fingerprint "$FOLDER")"

# --- SIGKILL: every request that finished 250 ms before the kill is in the export
start_proxy killed --data-dir "$DATA" --port 0 --session "$WORK/killed" ||
    { fail "proxy start"; finish; exit; }
KPID=$PROXY_PID
# One client after another for about two seconds, each finish time noted once curl has the
# whole answer (the proxy finished the transaction before that).
(
    end=$(($(date +%s%N) + 2000000000)) n=0
    while (($(date +%s%N) < end)); do
        n=$((n + 1))
        curl -s --max-time 5 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" -o /dev/null \
            "http://127.0.0.1:$OP/bytes/$((1000 + n * 997 % 20000))?n=$n" &&
            echo "$n $(date +%s%N)" >>"$WORK/finished.txt"
    done
) &
CLIENTS=$!
sleep 1.5
killed_at=$(date +%s%N)
kill -KILL "$KPID"
wait "$KPID" 2>/dev/null
wait "$CLIENTS" 2>/dev/null
FOLDER=$(find "$WORK/killed" -mindepth 1 -maxdepth 1 -type d | head -1)
before=$(fingerprint "$FOLDER")
timeout 60 "$QG_PROXY_BIN" --export-har "$WORK/killed.har" --session "$FOLDER" \
    >"$WORK/kexport.out" 2>"$WORK/kexport.err" </dev/null
expect_eq "--export-har of a killed run exits 0" 0 "$?"
cutoff=$((killed_at - 250000000))
wanted=$(awk -v c="$cutoff" '$2 < c {print $1}' "$WORK/finished.txt" | sort -n)
exported=$(entries "$WORK/killed.har" | sed -n 's/.*[?]n=\([0-9]*\) 200 .*/\1/p' | sort -n)
missing=$(comm -23 <(echo "$wanted") <(echo "$exported") | tr '\n' ' ')
echo "     $(echo "$wanted" | grep -c .) requests finished 250 ms before the kill;" \
    "$(echo "$exported" | grep -c .) exported"
if [[ -n $wanted && -z $missing ]]; then
    pass "every request finished 250 ms before the kill is exported"
else
    fail "every request finished 250 ms before the kill is exported" "missing: ${missing:-(none finished)}"
fi
expect_eq "the export did not change the killed run's folder" "$before" "$(fingerprint "$FOLDER")"

# --- folders that are no session: the reader's text naming the file, status 1, folder unchanged
mkdir -p "$WORK/garbage" "$WORK/empty" "$WORK/truncated"
head -c 8192 /dev/urandom >"$WORK/garbage/session.sqlite"
saved=$(find "$WORK/sessions" -mindepth 1 -maxdepth 1 -type d | head -1)
cp -a "$saved/." "$WORK/truncated/"
seg=$(find "$WORK/truncated" -name '*.seg' | head -1)
truncate -s 1000 "$seg"
# Each row: folder | the file the message must name
while IFS='|' read -r folder named; do
    before=$(fingerprint "$WORK/$folder")
    timeout 30 "$QG_PROXY_BIN" --export-har "$WORK/$folder.har" --session "$WORK/$folder" \
        >"$WORK/bad.out" 2>"$WORK/bad.err" </dev/null
    code=$?
    err=$(cat "$WORK/bad.err")
    if [[ $code != 0 && $err == *"$named"* && ! -e $WORK/$folder.har ]]; then
        pass "--export-har of the $folder folder fails naming $named ($err)"
    else
        fail "--export-har of the $folder folder fails naming $named" "status $code" "stderr: $err"
    fi
    expect_eq "and leaves the $folder folder as it was" "$before" "$(fingerprint "$WORK/$folder")"
done <<ROWS
garbage|$WORK/garbage/session.sqlite
empty|$WORK/empty
truncated|$(basename "$seg")
ROWS

# --- --har memory: 50 responses of 10 MiB keep the peak RSS under 150 MB
mkdir -p "$WORK/tmp"
TMPDIR=$WORK/tmp start_proxy big --data-dir "$DATA" --port 0 --har "$WORK/big.har" ||
    { fail "proxy start"; finish; exit; }
BPID=$PROXY_PID
for n in $(seq 50); do
    curl -s --max-time 30 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" -o /dev/null \
        "http://127.0.0.1:$OP/bytes/10485760?n=$n"
done
wait_for_line "$WORK/big.out" 'n=50 ' 20 "$BPID"
temporary=$(find "$WORK/tmp" -mindepth 1 | head -1)
if [[ -n $temporary ]]; then pass "--har alone writes a temporary session"; else fail "--har alone writes a temporary session"; fi
# The peak is read until the process is gone, so writing the HAR at exit counts too.
kill -TERM "$BPID"
peak=0
for i in $(seq 1200); do
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$BPID/status" 2>/dev/null) || break
    [[ -n $hwm ]] && peak=$hwm
    [[ -z $hwm ]] && break
    sleep 0.05
done
wait "$BPID"
expect_eq "the --har run stops with status 0" 0 "$?"
echo "     peak RSS (VmHWM) of the --har run with 50 x 10 MiB: $((peak / 1024)) MB"
if ((peak > 0 && peak < 150 * 1024)); then pass "the peak RSS stays under 150 MB"; else fail "the peak RSS stays under 150 MB" "$((peak / 1024)) MB"; fi
expect_contains "the proxy wrote all 50" "Wrote 50 transactions" "$(cat "$WORK/big.out")"
sizes=$(entries "$WORK/big.har" | awk '{print $4}' | sort -u | tr '\n' ' ')
expect_eq "each entry holds its whole 10 MiB body" "10485760 " "$sizes"
expect_eq "the temporary session is removed at exit" "" "$(find "$WORK/tmp" -mindepth 1 | head -1)"

finish
