#pragma once

#include "QuillgateCore/proxy/Exchange.h"

#include <memory>
#include <string>
#include <string_view>

namespace qg {

class CertificateAuthority;
class ClientConnection;

// A request to the proxy itself (Dispatcher::Answer::certificatePage): the page, or one of the
// root certificate's two downloads, chosen by the path. Unrecorded: nothing left the machine.
//
// Threads and lifetime: on the client connection's loop; the answer is written whole by
// start(), so nothing outlives it but the handler's reference.
class CertificatePageExchange final : public Exchange
{
  public:
    CertificatePageExchange(std::weak_ptr<ClientConnection> client,
                            std::shared_ptr<const CertificateAuthority> authority,
                            std::string path,
                            bool closeAfter);

    void start() override;
    void cancel(std::string_view) override {}
    void clientWritabilityChanged(bool) override {}

  private:
    std::weak_ptr<ClientConnection> client_;
    std::shared_ptr<const CertificateAuthority> authority_;
    std::string path_;
    bool closeAfter_ = false;
};

} // namespace qg
