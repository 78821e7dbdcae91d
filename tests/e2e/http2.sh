#!/usr/bin/env bash
# HTTP/2 on focused hosts, with real clients through quillgate-proxy: curl --http2 and
# --http1.1 to a focused nginx with http2 on (which gets HTTP/2 from the proxy for the first and
# HTTP/1.1 for the second), an upload over HTTP/2 to an HTTP/1.1-only origin, headless Chromium
# loading a page (its rows say HTTP/2), h2load through the proxy (over a socat relay that sends
# the CONNECT) while nginx ends each of its connections with a GOAWAY after 7 requests, the
# run's --har (whose httpVersion is each row's protocol), and "offerHttp2": false, which gives
# HTTP/2 clients "http/1.1" only.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

for tool in nginx h2load socat; do
    if ! command -v "$tool" >/dev/null; then
        skip "HTTP/2 end-to-end" "$tool is not installed (scripts/setup.sh installs it)"
        finish; exit
    fi
done

make_origin_certificates || { fail "origin certificates"; finish; exit; }
# nginx workers started by root run as an unprivileged user and must read these.
chmod 755 "$WORK"; chmod 644 "$WORK/origin.pem" "$WORK/origin.key"
mkdir -p "$WORK/nginx/logs" "$WORK/www"
head -c 100 /dev/zero | tr '\0' 'q' >"$WORK/www/small"
head -c 3000000 /dev/urandom >"$WORK/www/large"
cat >"$WORK/www/page.html" <<'HTML'
<!doctype html><html><head><title>h2</title><link rel="stylesheet" href="/style.css"></head>
<body><p id="greeting">Greetings over HTTP/2</p></body></html>
HTML
echo 'p { color: teal; }' >"$WORK/www/style.css"
chmod -R a+rX "$WORK/www"
reserve_port NP
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
    log_format seen '\$server_protocol \$request_uri';
    access_log $WORK/nginx/access.log seen;
    # An origin that sends GOAWAY: after 7 requests on a connection, the later streams on it are
    # refused and must go again on a new one.
    keepalive_requests 7;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    types { text/html html; text/css css; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.2:$NP ssl http2;
        ssl_certificate $WORK/origin.pem;
        ssl_certificate_key $WORK/origin.key;
        root $WORK/www;
    }
}
CONF
nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx.conf" >"$WORK/nginx.log" 2>&1 </dev/null &
PIDS+=($!)
for i in $(seq 100); do
    curl -sk -o /dev/null --max-time 2 --noproxy '' "https://127.0.0.2:$NP/small" && break; sleep 0.1
done
direct=$(curl -sk --max-time 5 --noproxy '' --http2 -w ' %{http_version}' "https://127.0.0.2:$NP/small")
expect_eq "nginx answers over HTTP/2 itself" "$(cat "$WORK/www/small") 2" "$direct"
# An HTTP/1.1-only origin (python) for uploads.
start_origin echo 127.0.0.3 echo "$WORK/origin.pem" "$WORK/origin.key" || { fail "echo origin"; finish; exit; }
EP=$ORIGIN_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '["127.0.0.2", "127.0.0.3"]' false '[]'
start_proxy proxy --jsonl --har "$WORK/run.har" --data-dir "$DATA" --port 0 --allow 127.0.0.2 \
    --allow 127.0.0.3 || { fail "proxy start"; finish; exit; }
PROXY=http://127.0.0.1:$PROXY_PORT
curl -s --max-time 10 --noproxy '' -x "$PROXY" -o "$WORK/root.pem" http://quillgate.local/quillgate-root-ca.pem
C=(curl -s --max-time 20 --noproxy '' -x "$PROXY" --cacert "$WORK/root.pem")

# --- curl, both protocols, to the same focused nginx
out=$("${C[@]}" --http2 -w ' %{http_version}' "https://127.0.0.2:$NP/small?via=h2")
expect_eq "curl --http2 through the proxy speaks HTTP/2 to it and gets the body" "$(cat "$WORK/www/small") 2" "$out"
out=$("${C[@]}" --http1.1 -w ' %{http_version}' "https://127.0.0.2:$NP/small?via=h1")
expect_eq "curl --http1.1 through the proxy speaks HTTP/1.1" "$(cat "$WORK/www/small") 1.1" "$out"
expect_eq "a 3 MB body comes through HTTP/2 byte for byte" "$(sha256sum <"$WORK/www/large")" \
    "$("${C[@]}" --http2 "https://127.0.0.2:$NP/large" | sha256sum)"
head -c 300000 /dev/urandom >"$WORK/upload.bin"
expect_eq "an upload over HTTP/2 reaches an HTTP/1.1 origin whole and comes back" \
    "$(sha256sum <"$WORK/upload.bin")" \
    "$("${C[@]}" --http2 -H 'Content-Type: application/octet-stream' --data-binary @"$WORK/upload.bin" "https://127.0.0.3:$EP/echo" | sha256sum)"
many=$("${C[@]}" --http2 --parallel --parallel-immediate -w '%{http_version}\n' -o /dev/null -o /dev/null -o /dev/null \
    "https://127.0.0.2:$NP/small?n=1" "https://127.0.0.2:$NP/small?n=2" "https://127.0.0.2:$NP/small?n=3" 2>/dev/null | sort | uniq -c | tr -s ' ')
expect_eq "three parallel requests over one HTTP/2 connection all succeed" " 3 2" "$many"

# --- headless Chromium (skipped without it)
if command -v chromium >/dev/null && command -v certutil >/dev/null; then
    export HOME=$WORK/home
    mkdir -p "$HOME/.pki/nssdb"
    NSS=sql:$HOME/.pki/nssdb
    certutil -d "$NSS" -N --empty-password && certutil -d "$NSS" -A -t "C,," -n "Quillgate Root CA" -i "$WORK/root.pem"
    flags=(--headless --disable-gpu --no-first-run --disable-background-networking
           --disable-component-update --disable-sync --disable-extensions
           --user-data-dir="$WORK/profile" --proxy-server="$PROXY"
           --proxy-bypass-list="<-loopback>" --dump-dom)
    [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
    dom=$(timeout 90 chromium "${flags[@]}" "https://127.0.0.2:$NP/page.html" 2>>"$WORK/chromium.err" </dev/null)
    expect_contains "Chromium renders the focused page through the proxy" '<p id="greeting">Greetings over HTTP/2</p>' "$dom"
    CHROMIUM=""
else
    skip "Chromium renders the focused page through the proxy" "chromium or certutil is not installed"
    CHROMIUM="chromium is not installed"
fi

# --- h2load through the proxy: socat takes each of its connections to the proxy with a CONNECT
socat "UNIX-LISTEN:$WORK/relay.sock,fork" "PROXY:127.0.0.1:127.0.0.2:$NP,proxyport=$PROXY_PORT" \
    2>"$WORK/socat.err" </dev/null &
PIDS+=($!)
for i in $(seq 50); do [[ -S $WORK/relay.sock ]] && break; sleep 0.1; done
h2=$(timeout 60 h2load -n 300 -c 3 -m 10 -B "unix:$WORK/relay.sock" "https://127.0.0.2:$NP/small?h2load" 2>&1)
expect_contains "h2load through the proxy: every request succeeds" "300 total, 300 started, 300 done, 300 succeeded" "$h2"
expect_contains "h2load through the proxy negotiated h2" "Application protocol: h2" "$h2"

sleep 0.5
stop_proxy "$PROXY_PID" TERM
expect_eq "the proxy exits 0 on SIGTERM" 0 "$STOP_STATUS"

seen=$(grep -c '^HTTP/2.0 /small?via=h2$' "$WORK/nginx/access.log"; grep -c '^HTTP/1.1 /small?via=h1$' "$WORK/nginx/access.log")
expect_eq "nginx got the HTTP/2 request over HTTP/2 and the HTTP/1.1 one over HTTP/1.1" "1 1" "$(echo $seen)"
expect_eq "nginx got each of h2load's 300 requests once, over HTTP/2" 300 \
    "$(grep -c '^HTTP/2.0 /small?h2load$' "$WORK/nginx/access.log")"

jsonl_checks "$WORK/proxy.out" <<PY
NP, EP, CHROMIUM = $NP, $EP, "$CHROMIUM"
def one(**fields):
    return find(host="127.0.0.2", port=NP, **fields)
t = one(path="/small?via=h2")
check("curl --http2 recorded once as HTTP/2, GET, 200, completed, focused",
      len(t) == 1 and flat(t[0])["protocol"] == "HTTP/2" and flat(t[0])["method"] == "GET"
      and flat(t[0])["statusCode"] == 200 and flat(t[0])["state"] == "completed"
      and t[0]["isFocused"] and rbody(t[0]) == b"q" * 100, t)
t = one(path="/small?via=h1")
check("curl --http1.1 recorded as HTTP/1.1, without the key", len(t) == 1
      and "protocol" not in t[0] and flat(t[0])["statusCode"] == 200, t)
t = find(host="127.0.0.3", method="POST", path="/echo")
# The echoed answer is past a chunk: it went to the run's session as it came, and the line
# carries its first bytes and its whole size.
check("the upload recorded as HTTP/2 with its whole body and the origin's answer",
      len(t) == 1 and flat(t[0])["protocol"] == "HTTP/2" and len(body(t[0])) == 300000
      and 0 < len(rbody(t[0])) < 300000 and rbody(t[0]) == body(t[0])[:len(rbody(t[0]))]
      and t[0]["response"].get("bodySize") == 300000 and t[0]["response"].get("bodyInSession")
      and flat(t[0])["statusCode"] == 200, t)
hosts = [h["value"] for h in (t[0]["request"]["headers"] if t else []) if h["name"].lower() == "host"]
check("the HTTP/2 request is recorded with the Host its origin got (from :authority)",
      hosts == ["127.0.0.3:%d" % EP], hosts)
t = [x for x in finals if x["request"]["path"].startswith("/small?n=")]
check("the parallel requests are three HTTP/2 transactions",
      len(t) == 3 and all(flat(x)["protocol"] == "HTTP/2" and flat(x)["statusCode"] == 200 for x in t), t)
page, style = one(path="/page.html"), one(path="/style.css")
check("Chromium's page and its stylesheet are rows that say HTTP/2",
      len(page) == 1 and len(style) == 1 and all(flat(x)["protocol"] == "HTTP/2"
      and flat(x)["statusCode"] == 200 for x in page + style), page + style, needs=CHROMIUM or None)
t = one(path="/small?h2load")
check("h2load's 300 requests are 300 completed HTTP/2 transactions",
      len(t) == 300 and all(flat(x)["protocol"] == "HTTP/2" and flat(x)["state"] == "completed"
      and flat(x)["statusCode"] == 200 for x in t), len(t))
PY

# --- --har, written from the run's session: each entry's httpVersion is its row's protocol
versions=$(python3 - "$WORK/run.har" "$NP" <<'PY'
import json, sys
from collections import Counter
entries = json.load(open(sys.argv[1]))["log"]["entries"]
seen = Counter()
for e in entries:
    url = e["request"]["url"]
    if not url.startswith("https://127.0.0.2:%s/small?" % sys.argv[2]):
        continue
    what = url.split("?", 1)[1]
    seen[(what, e["request"]["httpVersion"], e["response"]["httpVersion"])] += 1
for key in sorted(seen):
    print(*key, seen[key])
PY
)
expect_eq "--har says HTTP/2 for the HTTP/2 rows and HTTP/1.1 for the HTTP/1.1 one" \
"h2load HTTP/2 HTTP/2 300
n=1 HTTP/2 HTTP/2 1
n=2 HTTP/2 HTTP/2 1
n=3 HTTP/2 HTTP/2 1
via=h1 HTTP/1.1 HTTP/1.1 1
via=h2 HTTP/2 HTTP/2 1" "$versions"

# --- the setting off: HTTP/2 clients get "http/1.1"
python3 - "$DATA/settings.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
state["configuration"]["offerHttp2"] = False
json.dump(state, open(sys.argv[1], "w"), indent=2)
PY
start_proxy off --jsonl --data-dir "$DATA" --port 0 --allow 127.0.0.2 || { fail "proxy start (HTTP/2 off)"; finish; exit; }
out=$(curl -s --max-time 20 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" --cacert "$WORK/root.pem" \
    --http2 -w ' %{http_version}' "https://127.0.0.2:$NP/small?off")
expect_eq "with offerHttp2 false, curl --http2 falls back to HTTP/1.1" "$(cat "$WORK/www/small") 1.1" "$out"
sleep 0.3
stop_proxy "$PROXY_PID" TERM
off=$(grep -c '"protocol"' "$WORK/off.out")
expect_eq "and its record is an HTTP/1.1 one" 0 "$off"

finish
