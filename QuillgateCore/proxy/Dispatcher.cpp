#include "QuillgateCore/proxy/Dispatcher.h"

#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/proxy/SelfConnection.h"

#include <string_view>

namespace qg {

Dispatcher::Settings Dispatcher::Settings::of(const ProxyState& state)
{
    auto snapshot = state.snapshot();
    return {std::move(snapshot.configuration), std::move(snapshot.rules)};
}

bool Dispatcher::isDirect(const Request& request, std::uint16_t listenPort)
{
    const CapturedRequest& captured = request.captured;
    if (!request.tunnel && !request.absoluteTarget)
        return true;
    // An absolute target naming our own address and port: a device that has the proxy set up
    // and opens the certificate page at http://{address}:{port}. Forwarded, it would come back
    // to us as an origin-form request.
    if (!request.tunnel && SelfConnection::names(captured.host, captured.port, listenPort))
        return true;
    // No letter outside ASCII lower-cases into these names' letters, so an ASCII comparison
    // is the Unicode one.
    const std::string_view host = captured.host;
    return text::equalsLowerAscii(host, "quillgate.local") ||
           text::equalsLowerAscii(host, "cert.local") ||
           text::equalsLowerAscii(host, "quillgate.cert");
}

bool Dispatcher::isMisdirected(const Request& request)
{
    // An origin-form target was given the tunnel's scheme, host and port when it was captured,
    // so only a target in absolute form can differ here. One naming the tunnel's own https
    // authority is served like the origin-form one.
    if (!request.tunnel)
        return false;
    const CapturedRequest& captured = request.captured;
    return !(captured.scheme == "https" &&
             text::equalsIgnoringAsciiCase(captured.host, request.tunnel->host) &&
             captured.port == request.tunnel->port);
}

Dispatcher::RequestDecision
Dispatcher::dispatch(const Request& request, const Run& run, const Settings& settings)
{
    if (isDirect(request, run.listenPort))
        return {Answer::certificatePage, nullptr};
    if (isMisdirected(request))
        return {Answer::misdirected, nullptr};
    // A rule answers before the allow list is asked: a mocked answer never leaves the machine.
    if (settings.rules) {
        if (const MockRule* rule = ProxyState::firstMatchingRule(*settings.rules, request.captured))
            return {Answer::mock, std::shared_ptr<const MockRule>(settings.rules, rule)};
    }
    // Before any name lookup or connection: a host outside the run's allow list is never
    // contacted.
    if (!run.hosts.allows(request.captured.host))
        return {Answer::refusedByAllowList, nullptr};
    return {Answer::forwarded, nullptr};
}

Dispatcher::ConnectAnswer Dispatcher::dispatchConnect(const http::Authority& target,
                                                      const Run& run,
                                                      const ProxyConfiguration& configuration)
{
    // No certificate, no lookup, no connection for a host outside the allow list.
    if (!run.hosts.allows(target.host))
        return ConnectAnswer::refusedByAllowList;
    // The proxy itself, by a literal address or "localhost": the tunnel would carry the next
    // CONNECT back to us, and so on. A name that only resolves here is caught once connected.
    // Decrypting is refused too: every request inside would be forwarded back to this port.
    if (SelfConnection::names(target.host, target.port, run.listenPort))
        return ConnectAnswer::selfConnection;
    return configuration.shouldDecrypt(target.host) ? ConnectAnswer::decrypted
                                                    : ConnectAnswer::tunnelled;
}

} // namespace qg
