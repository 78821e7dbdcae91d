#include "ProxyHandler.h"

namespace qg {

// Decryption and tunnels are not built yet: every CONNECT is refused with a 502.
void ProxyHandler::handleConnect(std::string host, std::int64_t port)
{
    connectReady_ = false;
    writeSimpleResponse(502,
                        "Quillgate could not connect to " + host + ":" + std::to_string(port) +
                            ": CONNECT is not available yet",
                        true);
}

} // namespace qg
