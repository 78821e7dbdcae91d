#include "QuillgateCore/proxy/Replayer.h"

#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/proxy/UpstreamRequest.h"

#include <algorithm>
#include <future>

namespace qg {
namespace {

// One request's progress. Lives in the run's state; touched on the loop thread only.
struct Pending
{
    std::shared_ptr<UpstreamRequest> upstream;
    ReplayOutcome outcome;
    std::string body;
    bool done = false;
};

// Lifetime: shared by every callback of the run; the loop's jobs hold it, run() waits on
// `finished` and joins the loop before the requests it points at go.
struct Run
{
    const std::vector<CapturedRequest>& requests;
    std::shared_ptr<ProxyRuntime> runtime;
    std::size_t parallel;
    const Replayer::OutcomeCallback& onOutcome;
    net::EventLoop& loop;
    bool verifyTLS;
    std::vector<Pending> pending;
    std::size_t nextToStart = 0;
    std::size_t nextToReport = 0;
    std::size_t inFlight = 0;
    std::promise<void> finished;
};

void startMore(const std::shared_ptr<Run>& run);

// The first outcome of a request wins (end, failure or the deadline); later ones are ignored.
void complete(const std::shared_ptr<Run>& run, std::size_t index, std::optional<Error> failure)
{
    Pending& p = run->pending[index];
    if (p.done)
        return;
    p.done = true;
    if (failure)
        p.outcome.failure = std::move(failure);
    if (!p.outcome.bodyTooLarge)
        p.outcome.body = Bytes(std::move(p.body));
    // Not released inside its own callback: the upstream request may still be on the stack.
    run->loop.execute([upstream = std::move(p.upstream)]() mutable {
        if (upstream && !upstream->finished())
            upstream->cancel();
        upstream.reset();
    });
    --run->inFlight;
    while (run->nextToReport < run->pending.size() && run->pending[run->nextToReport].done) {
        run->onOutcome(run->nextToReport, run->pending[run->nextToReport].outcome);
        run->pending[run->nextToReport].outcome.body = Bytes();
        ++run->nextToReport;
    }
    if (run->nextToReport == run->pending.size()) {
        run->finished.set_value();
        return;
    }
    // From the loop, not from here: a request refused before any connection completes inside
    // start(), and a file of thousands of them would otherwise nest that deep.
    run->loop.execute([weak = std::weak_ptr<Run>(run)] {
        if (auto r = weak.lock())
            startMore(r);
    });
}

void start(const std::shared_ptr<Run>& run, std::size_t index)
{
    const CapturedRequest& request = run->requests[index];
    ++run->inFlight;
    if (!run->runtime->hostAllowList().allowsEveryHost() &&
        !run->runtime->hostAllowList().allows(request.host)) {
        complete(run, index, Error{HostAllowList::refusalText(request.host)});
        return;
    }
    std::weak_ptr<Run> weak = run;
    auto onHead = [weak, index](http::HttpResponseHead&& head) {
        if (auto r = weak.lock()) {
            r->pending[index].outcome.status = head.status;
            r->pending[index].outcome.headers = std::move(head.headers);
        }
    };
    auto onBody = [weak, index](const Bytes& piece) {
        auto r = weak.lock();
        if (!r)
            return;
        Pending& p = r->pending[index];
        if (p.outcome.bodyTooLarge)
            return;
        if (p.body.size() + piece.size() > Replayer::kMaxBodyBytes) {
            p.outcome.bodyTooLarge = true;
            std::string().swap(p.body);
            return;
        }
        p.body.append(piece.view());
    };
    auto onEnd = [weak, index](const std::optional<Error>& error) {
        if (auto r = weak.lock())
            complete(r, index, error);
    };
    auto upstream = std::make_shared<UpstreamRequest>(
        request, run->verifyTLS, run->runtime, run->loop, onHead, onBody, [] {}, onEnd);
    run->pending[index].upstream = upstream;
    run->loop.schedule(Replayer::kRequestTimeout, [weak, index] {
        if (auto r = weak.lock())
            complete(r,
                     index,
                     Error{"No answer within " + std::to_string(Replayer::kRequestTimeout.count()) +
                               " seconds",
                           ErrorKind::upstreamClosedEarly});
    });
    upstream->start();
}

void startMore(const std::shared_ptr<Run>& run)
{
    while (run->inFlight < run->parallel && run->nextToStart < run->requests.size())
        start(run, run->nextToStart++);
}

} // namespace

BodyComparison compareBodies(const CapturedResponse& recorded, const ReplayOutcome& replayed)
{
    if (recorded.bodyTruncated || replayed.bodyTooLarge || !replayed.status || replayed.failure)
        return BodyComparison::unknown;
    // A HAR keeps the inflated body next to the original Content-Encoding, the wire the
    // compressed one: both are compared as decoded, which leaves uncompressed bytes alone.
    const Bytes before = BodyDecoder::decode(recorded.body, recorded.headers).data;
    const Bytes after = BodyDecoder::decode(replayed.body, replayed.headers).data;
    return before.view() == after.view() ? BodyComparison::same : BodyComparison::changed;
}

std::optional<ReplayTarget> parseReplayTarget(std::string_view text)
{
    ReplayTarget target;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        target.host = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return std::nullopt;
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt; // an IPv6 address needs its brackets before a port
        target.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos)
            rest = text.substr(colon);
    }
    if (target.host.empty() || target.host.find_first_of(" \t\r\n/?#@") != std::string::npos)
        return std::nullopt;
    if (!rest.empty()) {
        const auto port = parsePort(rest.substr(1));
        if (!port || *port == 0)
            return std::nullopt;
        target.port = *port;
    }
    return target;
}

CapturedRequest retarget(CapturedRequest request, const std::optional<ReplayTarget>& target)
{
    if (!target)
        return request;
    // A HAR from a browser's own recorder may lack the Host line, which the origin request would
    // then make from the new target: the recorded authority is written instead, as sent first.
    const bool hasHost =
        std::any_of(request.headers.begin(), request.headers.end(), [](const HTTPHeader& header) {
            return text::equalsLowerAscii(header.name, "host");
        });
    if (!hasHost) {
        std::string authority =
            request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
        if (!request.isDefaultPort())
            authority += ":" + std::to_string(request.port);
        request.headers.push_back(HTTPHeader{"Host", std::move(authority)});
    }
    request.host = target->host;
    if (target->port)
        request.port = *target->port;
    return request;
}

void Replayer::run(const std::vector<CapturedRequest>& requests,
                   std::shared_ptr<ProxyRuntime> runtime,
                   std::size_t parallel,
                   const OutcomeCallback& onOutcome)
{
    if (requests.empty())
        return;
    net::EventLoopGroup group(1);
    const bool verifyTLS =
        runtime->state() ? runtime->state()->configurationSnapshot()->verifyUpstreamCertificates
                         : true;
    auto state = std::make_shared<Run>(Run{requests,
                                           std::move(runtime),
                                           std::max<std::size_t>(parallel, 1),
                                           onOutcome,
                                           group.loop(0),
                                           verifyTLS,
                                           std::vector<Pending>(requests.size()),
                                           0,
                                           0,
                                           0,
                                           {}});
    std::future<void> finished = state->finished.get_future();
    group.loop(0).execute([state] { startMore(state); });
    finished.wait();
    // The loop's last jobs (the releases queued by complete) hold the state; they run or are
    // dropped when the group shuts down, before `requests` goes out of scope.
    group.shutdownGracefully();
}

} // namespace qg
