#pragma once

#include "QuillgateCore/http/RequestTarget.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <memory>
#include <string>
#include <string_view>

namespace qg {

class ClientConnection;
namespace net {
class Channel;
class TcpConnector;
} // namespace net

// One CONNECT, from its head to the switch of the connection: refused (host outside the allow
// list, the proxy itself, no certificate, target unreachable), decrypted (a TLS layer and a
// ProxyHandler in tls mode take the connection over) or tunnelled blindly by two GlueHandlers and
// recorded as one tunnel transaction. It keeps the bytes the client sent after the CONNECT head and
// hands them to whatever takes the connection over.
//
// Threads and lifetime: made and driven on the client connection's loop. The connection's
// handler owns it from the CONNECT head until the switch; pending steps (the flush of the
// answer, the connection attempt) hold only a weak reference to it, and it holds only a weak
// reference to the connection.
class ConnectSetup final : public std::enable_shared_from_this<ConnectSetup>
{
  public:
    ConnectSetup(std::weak_ptr<ClientConnection> client,
                 std::shared_ptr<ProxyRuntime> runtime,
                 http::Authority target);
    ~ConnectSetup();
    ConnectSetup(const ConnectSetup&) = delete;
    ConnectSetup& operator=(const ConnectSetup&) = delete;

    // Bytes read after the CONNECT head, in order.
    void keepLeftover(std::string_view bytes) { leftover_.append(bytes); }

    // The CONNECT's turn: every request before it has been answered and reads are paused.
    // Either ends the request with a refusal (writeSimpleResponse, which closes) or hands the
    // connection over. Call once, holding a shared_ptr.
    void start();
    // The client connection failed or closed: a connection attempt to the target stops, and a
    // tunnel not yet set up ends its record failed with the reason.
    void cancel(std::string_view reason);

  private:
    // offerHttp2: the configuration's choice for this tunnel's ALPN.
    void decrypt(std::shared_ptr<SSL_CTX> serverContext, bool offerHttp2);
    void tunnel(const ProxyConfiguration& configuration);
    // Records a tunnel that never opened (started, then failed with the text) and answers the
    // refusal, closing afterwards.
    void refuseAtOnce(ClientConnection& client,
                      const ProxyConfiguration& configuration,
                      std::int64_t status,
                      const std::string& text);
    // The tunnel's record ends failed with error; the client gets status and answer.
    void refuseTunnel(const std::string& error, std::int64_t status, const std::string& answer);
    void refuseUnreachable(const std::string& error);
    void joinTunnel(const std::shared_ptr<net::Channel>& upstream);
    void writeConnectAnswer(ClientConnection& client);

    std::weak_ptr<ClientConnection> client_;
    std::shared_ptr<ProxyRuntime> runtime_;
    http::Authority target_;
    std::string leftover_;
    std::shared_ptr<net::TcpConnector> connector_; // a tunnel's connection attempt
    // A tunnel's record from its start until it ends failed or the glue takes it over.
    TransactionRecorder tunnelRecord_;
};

} // namespace qg
