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

// Sends one request to the proxy listening on loopback at `proxyPort` over a new connection
// registered in `replays` (so the handler reports the transaction it records), and reads the
// answer until the proxy closes. Blocking: for a worker thread, never an event loop. The wait
// for the answer is bounded by `timeout`; the error says what failed.
std::optional<Error> sendThroughProxy(std::uint16_t proxyPort,
                                      const std::string& requestBytes,
                                      ReplayConnections& replays,
                                      ReplayConnections::TransactionCallback onTransaction,
                                      std::chrono::seconds timeout);

} // namespace qg
