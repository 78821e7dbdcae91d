#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qg {

// What came back for one replayed request: a response head and its body, or why none came.
struct ReplayOutcome
{
    std::optional<std::int64_t> status; // absent when no response head arrived
    HeaderList headers;
    Bytes body;                   // as the origin sent it (still compressed, if it was)
    bool bodyTooLarge = false;    // past Replayer::kMaxBodyBytes; `body` is empty then
    std::optional<Error> failure; // also set for a response cut short after its head
};

// How a replayed response's body compares with the recorded one, after inflation of both.
enum class BodyComparison {
    same,
    changed,
    unknown, // either side is not whole (capture limit, over kMaxBodyBytes, no answer)
};
BodyComparison compareBodies(const CapturedResponse& recorded, const ReplayOutcome& replayed);

// Where a replay goes instead of each request's own host: "host" or "host:port" ("[v6]:port").
// The Host header is not changed, so the other server sees the original bytes.
struct ReplayTarget
{
    std::string host;
    std::optional<std::int64_t> port;
};
std::optional<ReplayTarget> parseReplayTarget(std::string_view text);
// The request sent to `target` instead of its own host; the request itself without a target.
CapturedRequest retarget(CapturedRequest request, const std::optional<ReplayTarget>& target);

// Sends recorded requests to their origins again through the engine's upstream request (the
// bytes the proxy forwards, TLS verified against the system roots), outside any client
// connection: for the headless command, which has no proxy listener to go through.
//
// Threads: run() blocks its caller; the requests run on one event loop of its own, at most
// `parallel` at a time, started in the given order. `onOutcome` is called on that loop for each
// request, in the given order (an early answer waits for the ones before it), so its output is in
// file order. The loop is joined before run() returns.
class Replayer
{
  public:
    static constexpr std::size_t kDefaultParallel = 4;
    // A body kept for comparison; a larger one is read to its end and dropped.
    static constexpr std::size_t kMaxBodyBytes = 64u << 20;
    // From the start of one request to the end of its response, past the connect's own limit.
    static constexpr std::chrono::seconds kRequestTimeout{120};

    using OutcomeCallback = std::function<void(std::size_t index, const ReplayOutcome&)>;

    static void run(const std::vector<CapturedRequest>& requests,
                    std::shared_ptr<ProxyRuntime> runtime,
                    std::size_t parallel,
                    const OutcomeCallback& onOutcome);
};

} // namespace qg
