#include "QuillgateCore/proxy/StartOptions.h"

namespace qg {

StartOptions StartOptions::fromConfiguration(const ProxyConfiguration& configuration,
                                             std::string listenAddress,
                                             HostAllowList hosts,
                                             ClientAllowList clients)
{
    StartOptions options;
    options.port = configuration.port;
    options.listenAddress = std::move(listenAddress);
    options.maxRequestBodyBytes = configuration.maxRequestBodyBytes;
    options.maxTotalRequestBodyBytes = configuration.maxTotalRequestBodyBytes;
    options.requestHeadTimeout = std::chrono::seconds(configuration.requestHeadTimeoutSeconds);
    options.idleConnectionTimeout =
        std::chrono::seconds(configuration.idleConnectionTimeoutSeconds);
    options.hostAllowList = std::move(hosts);
    options.clientAllowList = std::move(clients);
    options.allowedClients = configuration.allowedClients;
    return options;
}

} // namespace qg
