#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/ReplayConnections.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qg {

// The request as a client sends it to the proxy: absolute form, the recorded header lines in
// their order with "close" as the Connection value and the body's length as Content-Length (in
// place of a Transfer-Encoding; both added at the end when there is none). The proxy drops the
// hop-by-hop lines and adds its own, so the origin gets the bytes it got when the request was
// first forwarded.
// Only for http; pure, any thread.
std::string proxyRequestBytes(const CapturedRequest& request);

// The same request as a client sends it inside a CONNECT tunnel (https): origin form, the same
// lines, and a Host line first when the request has none (an imported entry may lack one; the
// absolute form above carries the authority instead). Pure, any thread.
std::string tunnelRequestBytes(const CapturedRequest& request);

// How an https request reaches the origin: a CONNECT to its host and port, then TLS inside,
// offering only HTTP/1.1 (a request recorded over HTTP/2 goes again as HTTP/1.1).
struct ReplayTunnel
{
    std::string host;
    std::int64_t port = 443;
    // Set when the proxy decrypts this host: the certificate in the tunnel is the proxy's leaf,
    // which must chain to this root (the application's own, PEM) and name the host. Empty when
    // the proxy tunnels it blindly: the certificate is the origin's own, checked as the proxy
    // checks an origin's (the system's roots and the host name) unless verifyOrigin is off, as
    // the proxy's setting may be.
    std::string proxyRootPEM;
    bool verifyOrigin = true;
};

// Sends one request to the proxy listening on loopback at `proxyPort` over a new connection
// registered in `replays` (so the handler reports the transaction it records), and reads the
// answer until the proxy closes. With a tunnel, requestBytes (tunnelRequestBytes) go inside it,
// and only once the certificate there has been checked; a refused CONNECT is an error with the
// proxy's status line. Blocking: for a worker thread, never an event loop. The wait
// for the answer is bounded by `timeout`; the error says what failed.
std::optional<Error> sendThroughProxy(std::uint16_t proxyPort,
                                      const std::string& requestBytes,
                                      ReplayConnections& replays,
                                      ReplayConnections::TransactionCallback onTransaction,
                                      std::chrono::seconds timeout,
                                      const std::optional<ReplayTunnel>& tunnel = std::nullopt);

} // namespace qg
