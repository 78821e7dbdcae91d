#!/usr/bin/env python3
"""Checks a quillgate-proxy --jsonl stream.

Usage: jsonl.py STREAM < checks.py

Every line of STREAM must be one event object of the documented shape; that is checked first,
line by line. Then the Python snippet on standard input runs with these names:
  events            the parsed lines, in order
  finals            the last event of every transaction id, in order of first appearance
  find(**fields)    the final transactions whose flattened fields match, e.g.
                    find(host="127.0.0.1", kind="live"); fields: method scheme host port path
                    kind state ruleName message statusCode protocol
  body(t) / rbody(t)  the decoded request / response body (bytes)
  check(name, condition, detail="", needs=None)
Each check prints "PASS name" or "FAIL name" ("SKIP name: reason" when needs holds a reason);
the shell side counts them.
"""
import base64
import json
import re
import sys

ISO = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")


def check(name, condition, detail="", needs=None):
    if needs:
        print("SKIP %s: %s" % (name, needs), flush=True)
        return
    print(("PASS " if condition else "FAIL ") + name, flush=True)
    if not condition and detail:
        print("     " + str(detail)[:1500], flush=True)


def websocket_problem(w):
    if not {"perMessageDeflate", "messages"} <= set(w) or not set(w) <= {
            "perMessageDeflate", "messages", "messagesNotKept", "closeCode", "closeReason"}:
        return "webSocket keys %s" % sorted(w)
    for m in w["messages"]:
        required = {"direction", "time", "opcode", "length", "data"}
        optional = {"encoding", "truncated", "compressed", "malformed"}
        if not required <= set(m) or not set(m) <= required | optional:
            return "message keys %s" % sorted(m)
        if m["direction"] not in ("sent", "received") or not ISO.match(m["time"]):
            return "message direction/time %r" % m
        if m.get("encoding") == "base64":
            base64.b64decode(m["data"], validate=True)
    return None


def shape_problem(e):
    if set(e) != {"event", "transaction"}:
        return "event keys %s" % sorted(e)
    if e["event"] not in ("started", "updated", "messages"):
        return "event %r" % e["event"]
    t = e["transaction"]
    keys = {"id", "startedAt", "completedAt", "request", "response", "kind", "state",
            "clientAddress", "isFocused"}
    # "protocol" only where it is not HTTP/1.1.
    have = set(t) - {"webSocket"}
    if have != keys and (have != keys | {"protocol"} or t["protocol"] != "HTTP/2"):
        return "transaction keys %s" % sorted(t)
    if "webSocket" in t:
        problem = websocket_problem(t["webSocket"])
        if problem:
            return problem
    elif e["event"] == "messages":
        return "messages event without webSocket"
    if not re.match(r"^[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}$", t["id"]):
        return "id %r" % t["id"]
    if not ISO.match(t["startedAt"]):
        return "startedAt %r" % t["startedAt"]
    if t["completedAt"] is not None and not ISO.match(t["completedAt"]):
        return "completedAt %r" % t["completedAt"]
    r = t["request"]
    if set(r) != {"method", "scheme", "host", "port", "path", "headers", "body"}:
        return "request keys %s" % sorted(r)
    if not isinstance(r["port"], int) or not isinstance(r["headers"], list):
        return "request port/headers types"
    for h in r["headers"]:
        if set(h) != {"name", "value"}:
            return "header %r" % h
    base64.b64decode(r["body"], validate=True)
    if t["response"] is not None:
        s = t["response"]
        # "trailers" only where the answer had some; "bodySize" and "bodyInSession" together,
        # only for a body that went to a session as it arrived ("body" is then its first bytes).
        streamed = {"bodySize", "bodyInSession"}
        if (set(s) - {"trailers"} - streamed != {"statusCode", "reasonPhrase", "headers", "body",
                                                 "bodyTruncated"}
                or len(streamed & set(s)) == 1):
            return "response keys %s" % sorted(s)
        if "bodySize" in s and (not isinstance(s["bodySize"], int)
                                or not isinstance(s["bodyInSession"], bool)
                                or s["bodySize"] <= len(base64.b64decode(s["body"]))):
            return "streamed body %r/%r" % (s["bodySize"], s["bodyInSession"])
        if "trailers" in s and (not s["trailers"] or any(set(h) != {"name", "value"}
                                                         for h in s["trailers"])):
            return "trailers %r" % s["trailers"]
        base64.b64decode(s["body"], validate=True)
        if not isinstance(s["bodyTruncated"], bool):
            return "bodyTruncated %r" % s["bodyTruncated"]
    k = t["kind"]
    if k.get("type") not in ("live", "mocked", "tunnel"):
        return "kind %r" % k
    if set(k) != ({"type", "ruleName"} if k["type"] == "mocked" else {"type"}):
        return "kind keys %r" % k
    s = t["state"]
    if s.get("type") not in ("inFlight", "completed", "failed"):
        return "state %r" % s
    if set(s) != ({"type", "message"} if s["type"] == "failed" else {"type"}):
        return "state keys %r" % s
    if e["event"] == "messages" and (s["type"] != "inFlight" or t["completedAt"] is not None):
        return "messages event that is not in flight"
    if e["event"] == "started" and (s["type"] != "inFlight" or t["completedAt"] is not None):
        return "started event that is not in flight"
    if e["event"] == "updated" and (s["type"] == "inFlight" or t["completedAt"] is None):
        return "updated event without an end"
    if not isinstance(t["isFocused"], bool) or not isinstance(t["clientAddress"], str):
        return "isFocused/clientAddress types"
    return None


def main():
    lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
    events, bad = [], []
    for n, line in enumerate(lines, 1):
        try:
            e = json.loads(line)
            problem = shape_problem(e)
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            problem = "not an event: %s" % error
        if problem:
            bad.append("line %d: %s: %s" % (n, problem, line[:300]))
        else:
            events.append(e)
    check("every line of the stream is one event of the documented shape (%d lines)" % len(lines),
          not bad and lines, "; ".join(bad[:3]))

    order, last, seen_started = [], {}, set()
    out_of_order = []
    for e in events:
        t = e["transaction"]
        if e["event"] == "started":
            if t["id"] in seen_started:
                out_of_order.append("second started for %s" % t["id"])
            seen_started.add(t["id"])
        elif t["id"] not in seen_started:
            out_of_order.append("updated before started for %s" % t["id"])
        if t["id"] not in last:
            order.append(t["id"])
        if e["event"] != "messages":  # a batch only; the final update has every message
            last[t["id"]] = t
    check("each transaction is started once, before its update", not out_of_order,
          "; ".join(out_of_order[:3]))
    finals = [last[i] for i in order]

    def flat(t):
        return {"method": t["request"]["method"], "scheme": t["request"]["scheme"],
                "host": t["request"]["host"], "port": t["request"]["port"],
                "path": t["request"]["path"], "kind": t["kind"]["type"],
                "ruleName": t["kind"].get("ruleName"), "state": t["state"]["type"],
                "message": t["state"].get("message"),
                "statusCode": (t["response"] or {}).get("statusCode"),
                "protocol": t.get("protocol", "HTTP/1.1")}

    def find(**fields):
        return [t for t in finals if all(flat(t)[k] == v for k, v in fields.items())]

    def body(t):
        return base64.b64decode(t["request"]["body"])

    def rbody(t):
        return base64.b64decode(t["response"]["body"]) if t["response"] else b""

    names = {"events": events, "finals": finals, "find": find, "body": body, "rbody": rbody,
             "check": check, "flat": flat}
    exec(compile(sys.stdin.read(), "<checks>", "exec"), names)


if __name__ == "__main__":
    main()
