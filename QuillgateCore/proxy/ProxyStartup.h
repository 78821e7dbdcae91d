#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qg {

class ProxyState;

// How the application and the headless command bring the engine up, in one place: the
// descriptor limit, the root certificate authority in the data folder, the server over the
// caller's proxy state, and each start of that server. Every failure carries the text the user
// is shown and keeps the kind of the error that caused it. What the two programs do apart from
// this (the command's flags and its standard-error lines, the application's signals and alert)
// stays with them; so does reading the state file, which lives above the engine.
//
// Called from one thread at a time: the application's main thread, or the command's.
class ProxyStartup
{
  public:
    static constexpr std::string_view kRootCommonName = "Quillgate Root CA";

    struct Options
    {
        // Holds the root certificate files (made with the folder when missing).
        std::filesystem::path dataDirectory;
        // Every IPv4 interface, so phones on the network reach the proxy; tests use loopback.
        std::string listenAddress = "0.0.0.0";
        // Given the line to show when the open-files limit stays too low for a busy session;
        // asked at most once per process, by the first prepare().
        std::function<void(const std::string& warning)> warn;
    };

    // Raises the descriptor limit (first call in the process only: every exchange holds two
    // descriptors), loads or makes the root certificate authority and builds the server over
    // state, stopped and with no event handler. The authority is server->certificateAuthority().
    // Failure: "Could not create the root certificate: {reason}".
    static Result<std::shared_ptr<ProxyServer>> prepare(std::shared_ptr<ProxyState> state,
                                                        const Options& options);

    // Starts the server on the port its state holds now. Failure, with the server left stopped:
    // "Could not listen on port {port}: {reason}. Pick another port in Setup."
    static Status start(ProxyServer& server);

    // Whether a start on this address and port could bind it now, asked while the server still
    // listens elsewhere, so that a port change to a taken port need not stop the working one.
    // Binds the way the server does (address reuse on) and lets go at once; a port taken by
    // then still fails the start itself. Failure carries the system's reason only.
    static Status checkPort(const std::string& listenAddress, std::int64_t port);
    // start()'s failure text for a port and the reason it could not be listened on.
    static Error listenFailure(std::int64_t port, const Error& reason);
};

} // namespace qg
