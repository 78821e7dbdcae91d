#include "QuillgateCore/proxy/ProxyStartup.h"

#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/base/ResourceLimits.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/net/Listen.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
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

Error ProxyStartup::listenFailure(std::int64_t port, const Error& reason)
{
    return Error{"Could not listen on port " + std::to_string(port) + ": " + reason.description() +
                     ". Pick another port in Setup.",
                 reason.kind};
}

Status ProxyStartup::start(ProxyServer& server)
{
    Status started = server.start();
    if (started)
        return started;
    // The port this start read: the state is only replaced on the caller's own thread.
    const std::int64_t port = server.state()->configurationSnapshot()->port;
    return listenFailure(port, started.error());
}

Status ProxyStartup::checkPort(const std::string& listenAddress, std::int64_t port)
{
    // An invalid number is start()'s to refuse, with its own text.
    if (!isPortNumber(port) || port == 0)
        return Ok{};
    std::error_code ec;
    const auto ip = asio::ip::make_address(listenAddress, ec);
    if (ec)
        return Ok{};
    try {
        asio::io_context context;
        asio::ip::tcp::acceptor acceptor(context);
        const asio::ip::tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
        ec = net::listenOn(acceptor, endpoint, asio::socket_base::max_listen_connections);
        std::error_code ignored;
        acceptor.close(ignored);
    } catch (const std::exception&) {
        // No descriptor for the check's own reactor: the start itself will say what is wrong.
        return Ok{};
    }
    if (ec)
        return Error{ec.message()};
    return Ok{};
}

} // namespace qg
