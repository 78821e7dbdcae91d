#pragma once

#include "QuillgateCore/model/ClientAllowList.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/ProxyConfiguration.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qg {

// What one run of the server reads once, when it starts: where it listens, how many loops it
// runs, its limits and whom it serves. Everything read per request (focus, mock rules, capture
// size, upstream verification) comes from the configuration snapshot instead, so a run's
// limits never change under its connections. A plain value; any thread.
struct StartOptions
{
    static constexpr int kDefaultEventLoops = 4;

    std::int64_t port = 9090; // 0 takes any free port; checked by ProxyServer::start
    std::string listenAddress = "0.0.0.0";
    int eventLoops = kDefaultEventLoops;
    std::int64_t maxRequestBodyBytes = ProxyConfiguration::kDefaultMaxRequestBodyBytes;
    std::int64_t maxTotalRequestBodyBytes = ProxyConfiguration::kDefaultMaxTotalRequestBodyBytes;
    std::chrono::seconds requestHeadTimeout{ProxyConfiguration::kDefaultRequestHeadTimeoutSeconds};
    std::chrono::seconds idleConnectionTimeout{
        ProxyConfiguration::kDefaultIdleConnectionTimeoutSeconds};
    HostAllowList hostAllowList; // empty: any host
    // The networks served anyway, and the configuration's further ones as typed
    // (ClientAllowList::parseNetwork texts): start fails with the error of one that does not
    // parse, after the port has been checked.
    ClientAllowList clientAllowList;
    std::vector<std::string> allowedClients;

    // The run a configuration asks for: its port, limits and allowedClients.
    static StartOptions fromConfiguration(const ProxyConfiguration& configuration,
                                          std::string listenAddress,
                                          HostAllowList hosts,
                                          ClientAllowList clients);
};

} // namespace qg
