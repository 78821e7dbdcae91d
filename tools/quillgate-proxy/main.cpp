// quillgate-proxy: the proxy engine without the window, for a terminal, a server or CI.
#include "EventDrain.h"
#include "HarRecorder.h"
#include "OutputWriter.h"
#include "ProxyCommandLine.h"
#include "QuillgateCore/base/AllocatorTuning.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/model/TransactionJson.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/proxy/ProxyStartup.h"
#include "Support/Persistence.h"
#include "TransactionLine.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef QG_VERSION
#define QG_VERSION "0.0.0"
#endif

namespace {

constexpr std::string_view kProgram = "quillgate-proxy";

// Messages other than the event stream. Written at once and unbuffered; in --jsonl mode they go
// to standard error so standard output stays one event per line.
void say(int fd, const std::string& text)
{
    std::string line = text + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int run(const qg::cli::ProxyOptions& options)
{
    // Before any thread exists: the signals are taken by sigwait below, never by a proxy
    // thread, and a client that vanishes mid-write must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path dataDir =
        options.dataDir ? std::filesystem::path(*options.dataDir) : qg::Persistence::directory();
    auto stored = qg::Persistence::load(dataDir).value_or(qg::Persistence::Stored{});
    if (options.port)
        stored.configuration.port = *options.port;
    // Like --port, these apply to this run only: the headless command never writes the file.
    stored.configuration.allowedClients.insert(stored.configuration.allowedClients.end(),
                                               options.allowClients.begin(),
                                               options.allowClients.end());
    if (options.maxRequestBodyBytes)
        stored.configuration.maxRequestBodyBytes = *options.maxRequestBodyBytes;
    if (options.headTimeoutSeconds)
        stored.configuration.requestHeadTimeoutSeconds = *options.headTimeoutSeconds;
    if (options.idleTimeoutSeconds)
        stored.configuration.idleConnectionTimeoutSeconds = *options.idleTimeoutSeconds;

    auto state = std::make_shared<qg::ProxyState>(stored.configuration, stored.mockRules);
    qg::ProxyStartup::Options startup;
    startup.dataDirectory = dataDir;
    startup.warn = [](const std::string& warning) { say(STDERR_FILENO, warning); };
    auto prepared = qg::ProxyStartup::prepare(std::move(state), startup);
    if (!prepared) {
        say(STDERR_FILENO, prepared.error().description());
        return 1;
    }

    const int eventFd = STDOUT_FILENO;
    const int messageFd = options.jsonl ? STDERR_FILENO : STDOUT_FILENO;
    qg::cli::OutputWriter output(eventFd, STDERR_FILENO);

    // An hour of traffic is not lost to a mistyped folder at the end: the folder must exist now.
    std::optional<std::filesystem::path> harPath;
    if (options.har) {
        harPath = std::filesystem::absolute(*options.har);
        std::error_code ec;
        if (!std::filesystem::is_directory(harPath->parent_path(), ec)) {
            say(STDERR_FILENO,
                "Could not write the HAR file " + *options.har + ": no folder " +
                    harPath->parent_path().string());
            return 1;
        }
    }
    qg::cli::HarRecorder har;

    // Held from here, so it goes before the output and the recorder the event drain writes to.
    const std::shared_ptr<qg::ProxyServer> server = std::move(prepared).value();
    server->setHostAllowList(qg::HostAllowList(options.allow));
    // The server reports each refused address once, so a scanner cannot flood the terminal.
    server->onClientRefused([](const std::string& address) {
        say(STDERR_FILENO,
            "Refused a connection from " + address +
                ": not this computer or a local network (see --allow-client)");
    });
    const bool recordHar = harPath.has_value();
    // Each batch becomes one append to the output: its lines are made in one string, and the
    // records end here, moved into the HAR recorder or freed with the batch.
    std::string lines;
    qg::cli::EventDrain::Handle handle;
    if (options.jsonl) {
        handle = [&output, &har, &lines, recordHar](std::vector<qg::HTTPTransactionEvent>& batch) {
            lines.clear();
            for (auto& event : batch) {
                lines += qg::jsonLine(event);
                lines += '\n';
                if (recordHar && event.type == qg::HTTPTransactionEvent::Type::updated)
                    har.record(std::move(event.transaction));
            }
            output.writeLines(lines);
        };
    } else {
        handle = [&output, &har, &lines, recordHar](std::vector<qg::HTTPTransactionEvent>& batch) {
            lines.clear();
            for (auto& event : batch) {
                if (event.type != qg::HTTPTransactionEvent::Type::updated)
                    continue;
                qg::cli::appendTransactionLine(lines, event.transaction);
                if (recordHar)
                    har.record(std::move(event.transaction));
            }
            output.writeLines(lines);
        };
    }
    // After the server, so it is stopped (and the consumer removed) before the server goes, and
    // before the output and the recorder its handle writes to.
    qg::cli::EventDrain drain(*server, std::move(handle), /*wantsStarted=*/options.jsonl);

    if (auto started = qg::ProxyStartup::start(*server); !started) {
        drain.stop();
        output.close();
        say(STDERR_FILENO, started.error().description());
        return 1;
    }
    const std::string listening =
        "Listening on :" + std::to_string(server->boundPort().value_or(0));
    if (messageFd == eventFd) {
        output.open(listening);
    } else {
        say(messageFd, listening);
        output.open();
    }

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    server->stop();
    // After stop() no loop queues events any more; what waits is written before exiting.
    drain.stop();
    output.close();
    if (harPath) {
        auto written = har.write(*harPath, QG_VERSION);
        if (!written) {
            say(STDERR_FILENO,
                "Could not write the HAR file " + *options.har + ": " +
                    written.error().description());
            return 1;
        }
        const std::size_t n = written.value();
        say(messageFd,
            "Wrote " + std::to_string(n) + (n == 1 ? " transaction" : " transactions") + " to " +
                *options.har);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qg::keepFreedMemoryForReuse();
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = qg::cli::parseCommandLine(arguments);
    if (std::holds_alternative<qg::cli::ShowHelp>(parsed)) {
        std::cout << qg::cli::helpText(kProgram) << std::flush;
        return 0;
    }
    if (std::holds_alternative<qg::cli::ShowVersion>(parsed)) {
        std::cout << kProgram << ' ' << QG_VERSION << '\n' << std::flush;
        return 0;
    }
    if (auto* error = std::get_if<qg::cli::UsageError>(&parsed)) {
        std::cerr << kProgram << ": " << error->message << '\n'
                  << qg::cli::usageText(kProgram) << "Try '" << kProgram << " --help' for more.\n";
        return 2;
    }
    return run(std::get<qg::cli::ProxyOptions>(parsed));
}
