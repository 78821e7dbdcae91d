#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/proxy/ProxyHandler.h"

#include <chrono>

namespace qg {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::asciiLower(a[i]) != text::asciiLower(b[i]))
            return false;
    return true;
}

// scheme://host:port, an IPv6 host in brackets.
std::string origin(std::string_view scheme, std::string_view host, std::int64_t port)
{
    const bool v6 = host.find(':') != std::string_view::npos;
    return std::string(scheme) + "://" + (v6 ? "[" : "") + std::string(host) + (v6 ? "]" : "") +
           ":" + std::to_string(port);
}

} // namespace

bool ProxyHandler::refuseMisdirected(CapturedRequest& captured, bool closeAfter)
{
    // An origin-form target was given the tunnel's scheme, host and port when it was captured,
    // so only a target in absolute form can differ here. One naming the tunnel's own https
    // authority is served like the origin-form one.
    if (!mode_.isTLS() ||
        (captured.scheme == "https" && equalsIgnoringAsciiCase(captured.host, mode_.host) &&
         captured.port == mode_.port))
        return false;
    const std::string text = "Quillgate refused the request: it names " +
                             origin(captured.scheme, captured.host, captured.port) +
                             ", not this tunnel's " + origin("https", mode_.host, mode_.port);
    const bool isFocused = runtime_->state()->configurationSnapshot()->isFocused(captured.host);
    TransactionRecorder::start(runtime_->events(),
                               std::move(captured),
                               HTTPTransactionKind::live(),
                               clientAddress(),
                               isFocused)
        .fail(text);
    // The tunnel itself is sound: the connection stays open unless the client asked otherwise.
    writeSimpleResponse(421, text, closeAfter);
    return true;
}

} // namespace qg
