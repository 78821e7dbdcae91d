#include "QuillgateCore/proxy/CertificatePageExchange.h"
#include "QuillgateCore/proxy/Dispatcher.h"
#include "QuillgateCore/proxy/ForwardedExchange.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "QuillgateCore/proxy/MockExchange.h"
#include "QuillgateCore/proxy/ProxyHandler.h"
#include "QuillgateCore/proxy/Rewrites.h"

#include <utility>

// Which exchange answers a request, and the start of its record: the dispatcher decides, these
// make the exchange and hand it the connection. The record of every request this handler
// answers starts here (startRecord; a CONNECT's starts in its ConnectSetup), so whether an
// answer is recorded is read in one place.
namespace qg {

void ProxyHandler::answerRequestTooLarge(BodyTooLarge refused)
{
    PendingRequest request{std::move(refused.head), {}};
    LocalReply::Answer answer =
        refused.acrossConnections
            ? LocalReply::Answer{503, std::string(LocalReply::kTooManyBodiesText), true}
            : LocalReply::Answer{
                  413, LocalReply::requestTooLargeText(runtime_->maxRequestBodyBytes()), true};
    // Recorded with its head and without the body, which was let go when it crossed the limit.
    CapturedRequest captured = buildCapturedRequest(request);
    if (isDirectRequest(request.head, captured))
        begin(std::make_shared<LocalReply>(weakClient(), std::move(answer)));
    else
        begin(recordedReply(
            std::move(captured), *runtime_->state()->configurationSnapshot(), std::move(answer)));
}

std::shared_ptr<Exchange> ProxyHandler::recordedReply(CapturedRequest captured,
                                                      const ProxyConfiguration& configuration,
                                                      LocalReply::Answer answer)
{
    auto recorder = startRecord(std::move(captured), HTTPTransactionKind::live(), configuration);
    return std::make_shared<LocalReply>(
        weakClient(),
        std::move(answer),
        LocalReply::Record{std::move(recorder), std::nullopt, false});
}

TransactionRecorder ProxyHandler::startRecord(CapturedRequest captured,
                                              HTTPTransactionKind kind,
                                              const ProxyConfiguration& configuration)
{
    const bool isFocused = configuration.isFocused(captured.host);
    auto recorder = TransactionRecorder::start(
        runtime_->events(), std::move(captured), std::move(kind), clientAddress(), isFocused);
    noteReplayed(recorder);
    return recorder;
}

void ProxyHandler::noteReplayed(TransactionRecorder& recorder)
{
    // Only a loopback peer can be the application itself; looked up once per connection.
    if (!replayLookedUp_ && context_ && runtime_->replayConnections()) {
        replayLookedUp_ = true;
        const auto remote = context_->remoteAddress();
        if (remote && remote->address().is_loopback())
            replay_ = runtime_->replayConnections()->claim(remote->port());
    }
    if (replay_ && replay_->onTransaction && recorder.openRecord())
        replay_->onTransaction(recorder.openRecord()->id);
}

void ProxyHandler::handleRequest(PendingRequest request)
{
    const bool closeAfter = clientWantsClose(request.head);
    CapturedRequest captured = buildCapturedRequest(request);
    const auto settings = Dispatcher::Settings::of(*runtime_->state());
    auto decision =
        Dispatcher::dispatch(dispatchRequest(request.head, captured), dispatchRun(), settings);
    begin(
        exchangeFor(std::move(decision), std::move(captured), *settings.configuration, closeAfter));
}

std::shared_ptr<Exchange> ProxyHandler::exchangeFor(Dispatcher::RequestDecision decision,
                                                    CapturedRequest captured,
                                                    const ProxyConfiguration& configuration,
                                                    bool closeAfter)
{
    switch (decision.answer) {
    case Dispatcher::Answer::certificatePage:
        return std::make_shared<CertificatePageExchange>(
            weakClient(), runtime_->certificateAuthority(), std::move(captured.path), closeAfter);
    case Dispatcher::Answer::misdirected: {
        // The tunnel itself is sound: the connection stays open unless the client asked
        // otherwise.
        std::string text = LocalReply::misdirectedText(captured, {mode_.host, mode_.port});
        return recordedReply(
            std::move(captured), configuration, {421, std::move(text), closeAfter});
    }
    case Dispatcher::Answer::mock: {
        auto recorder = startRecord(
            std::move(captured), HTTPTransactionKind::mocked(decision.rule->name), configuration);
        return std::make_shared<MockExchange>(
            weakClient(), std::move(decision.rule), std::move(recorder), closeAfter);
    }
    case Dispatcher::Answer::refusedByAllowList: {
        std::string text = HostAllowList::refusalText(captured.host);
        return recordedReply(
            std::move(captured), configuration, {403, std::move(text), closeAfter});
    }
    case Dispatcher::Answer::forwarded:
        break;
    }
    Rewrites rewrites = Rewrites::rewriteRequest(configuration.rewriteRules, captured);
    if (rewrites.mapped()) {
        if (auto refusal = Rewrites::refuseMapped(
                captured, runtime_->hostAllowList(), runtime_->listenPort(), closeAfter)) {
            auto recorder =
                startRecord(std::move(captured), HTTPTransactionKind::live(), configuration);
            if (HTTPTransaction* record = recorder.openRecord())
                rewrites.record(*record);
            return std::make_shared<LocalReply>(
                weakClient(),
                std::move(*refusal),
                LocalReply::Record{std::move(recorder), std::nullopt, false});
        }
    }
    auto recorder = startRecord(std::move(captured), HTTPTransactionKind::live(), configuration);
    auto exchange = std::make_shared<ForwardedExchange>(
        weakClient(), runtime_, std::move(recorder), closeAfter, configuration);
    if (rewrites.any())
        exchange->useRewrites(std::move(rewrites));
    return exchange;
}

void ProxyHandler::begin(std::shared_ptr<Exchange> exchange)
{
    // Held here too: the exchange may end (and be let go of) before start() returns.
    exchange_ = exchange;
    exchange->start();
}

Dispatcher::Request ProxyHandler::dispatchRequest(const http::HttpRequestHead& head,
                                                  const CapturedRequest& captured) const
{
    Dispatcher::Request request{captured, head.target.find("://") != std::string::npos, {}};
    if (mode_.isTLS())
        request.tunnel = http::Authority{mode_.host, mode_.port};
    return request;
}

Dispatcher::Run ProxyHandler::dispatchRun() const
{
    return {runtime_->listenPort(), runtime_->hostAllowList()};
}

} // namespace qg
