#include "QuillgateCore/proxy/Http2ServerSession.h"
#include "QuillgateCore/proxy/ProxyHandler.h"
#include "QuillgateCore/tls/TlsLayer.h"

#include <utility>

// The hand-over to HTTP/2: ALPN is settled once the TLS layer delivers its first plain bytes,
// so the first read of a decrypted tunnel decides which of the two protocols answers it.
namespace qg {

bool ProxyHandler::switchedToHttp2(std::string_view data)
{
    if (protocolChecked_ || !mode_.isTLS())
        return false;
    protocolChecked_ = true;
    const auto* layer = dynamic_cast<const tls::TlsLayer*>(context_->transport().get());
    if (!layer || layer->engine().selectedProtocol() != "h2")
        return false;
    auto self = shared_from_this(); // the channel lets go of this handler below
    std::shared_ptr<net::Channel> channel = context_;
    handOver();
    Http2ServerSession::install(
        channel, http::Authority{mode_.host, mode_.port}, runtime_, std::string(data));
    return true;
}

} // namespace qg
