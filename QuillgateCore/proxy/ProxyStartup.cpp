#include "QuillgateCore/proxy/ProxyStartup.h"

#include "QuillgateCore/base/ResourceLimits.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <mutex>
#include <utility>

namespace qg {

Result<std::shared_ptr<ProxyServer>> ProxyStartup::prepare(std::shared_ptr<ProxyState> state,
                                                           const Options& options)
{
    // Before the first connection, and once: a second raise would change nothing, and the user
    // needs the warning only once per run.
    static std::once_flag descriptorLimitRaised;
    std::call_once(descriptorLimitRaised, [&] {
        if (auto warning = descriptorLimitWarning(raiseDescriptorLimit()); warning && options.warn)
            options.warn(*warning);
    });

    auto authority = CertificateAuthority::loadOrCreate(options.dataDirectory, kRootCommonName);
    if (!authority)
        return Error{"Could not create the root certificate: " + authority.error().description(),
                     authority.error().kind};
    auto server = std::make_shared<ProxyServer>(std::move(state), std::move(authority).value());
    server->setListenAddress(options.listenAddress);
    return server;
}

Status ProxyStartup::start(ProxyServer& server)
{
    Status started = server.start();
    if (started)
        return started;
    // The port this start read: the state is only replaced on the caller's own thread.
    const std::int64_t port = server.state()->configurationSnapshot()->port;
    return Error{"Could not listen on port " + std::to_string(port) + ": " +
                     started.error().description() + ". Pick another port in Setup.",
                 started.error().kind};
}

} // namespace qg
