#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/proxy/ProxyHandler.h"

#include <chrono>

namespace qg {

namespace {

// scheme://host:port, an IPv6 host in brackets.
std::string origin(std::string_view scheme, std::string_view host, std::int64_t port)
{
    const bool v6 = host.find(':') != std::string_view::npos;
    return std::string(scheme) + "://" + (v6 ? "[" : "") + std::string(host) + (v6 ? "]" : "") +
           ":" + std::to_string(port);
}

} // namespace

void ProxyHandler::refuseMisdirected(CapturedRequest captured, bool closeAfter)
{
    const std::string text = "Quillgate refused the request: it names " +
                             origin(captured.scheme, captured.host, captured.port) +
                             ", not this tunnel's " + origin("https", mode_.host, mode_.port);
    // The tunnel itself is sound: the connection stays open unless the client asked otherwise.
    refuseRecorded(std::move(captured), 421, text, closeAfter);
}

} // namespace qg
