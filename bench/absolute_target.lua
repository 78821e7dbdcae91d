-- wrk script for load through a forward proxy: with WRK_TARGET set (an absolute URL) every
-- request goes out in absolute form with that URL's Host, so wrk, pointed at the proxy, makes
-- the proxy forward (or mock) instead of serving. Prints one RESULT line for the caller.
local target = os.getenv("WRK_TARGET")
if target and target ~= "" then
  wrk.path = target
  wrk.headers["Host"] = target:match("^%a+://([^/]+)")
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT reqs=%d dur_us=%d bytes=%d p50_us=%.1f p99_us=%.1f " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
