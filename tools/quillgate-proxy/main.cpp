// quillgate-proxy: the proxy engine without the window, for a terminal, a server or CI.
#include "EventDrain.h"
#include "HarRecorder.h"
#include "OutputWriter.h"
#include "ProxyCommandLine.h"
#include "QuillgateCore/base/AllocatorTuning.h"
#include "QuillgateCore/base/SmallFile.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/model/TransactionJson.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/proxy/ProxyStartup.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "ReplayCommand.h"
#include "SessionHar.h"
#include "Support/Persistence.h"
#include "TransactionLine.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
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

std::string countText(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " transaction" : " transactions");
}

// The session a run writes its transactions to: a new folder under --session, or, for --har
// alone, one under a temporary folder of its own that goes with the command. Destruction
// commits what was submitted (the writer joins) before the temporary folder is removed.
struct RunSession
{
    std::filesystem::path folder;
    std::optional<std::filesystem::path> temporaryRoot;
    std::unique_ptr<qg::SessionWriter> writer;

    ~RunSession()
    {
        writer.reset();
        if (temporaryRoot) {
            std::error_code ignored;
            std::filesystem::remove_all(*temporaryRoot, ignored);
        }
    }

    // Commits and closes the writer; the folder then holds the whole run.
    void close() { writer.reset(); }
};

// Nothing when the run writes no session. A session that cannot be made is reported like a
// write that fails later, and the run goes on in memory: the proxy itself still works.
std::unique_ptr<RunSession> openSession(const qg::cli::ProxyOptions& options)
{
    if (!options.session && !options.har)
        return nullptr;
    auto session = std::make_unique<RunSession>();
    auto reportFailure = [](const std::string& reason) {
        say(STDERR_FILENO,
            "Could not write the session: " + reason + ". New traffic is kept in memory only.");
    };
    std::filesystem::path root;
    if (options.session) {
        root = *options.session;
    } else {
        std::error_code ec;
        std::string name = (std::filesystem::temp_directory_path(ec) / "quillgate-proxy-XXXXXX");
        if (ec || ::mkdtemp(name.data()) == nullptr) {
            reportFailure(
                "no temporary folder (" +
                std::error_code(ec ? ec.value() : errno, std::generic_category()).message() + ")");
            return session;
        }
        root = name;
        session->temporaryRoot = root;
    }
    auto folder = qg::sessionFolder::create(root);
    if (!folder) {
        reportFailure(folder.error().description());
        return session;
    }
    session->folder = *folder;
    qg::SessionWriterOptions writing;
    // The drain thread submits: a wait per refused record would hold every event behind it in
    // the engine's queue, bodies and all, and that queue has no bound. A record the writer has
    // no room for is refused at once (and kept in memory for --har).
    writing.maxWait = std::chrono::milliseconds(0);
    // Rows first: a flood of large bodies keeps every row it can, without the bodies that do
    // not fit, instead of losing the transactions (and leaving their rows in flight).
    writing.keepRowsWithoutBodies = true;
    writing.onFailure = [](const std::string& message) { say(STDERR_FILENO, message); };
    auto writer = qg::SessionWriter::open(session->folder, std::move(writing));
    if (!writer) {
        reportFailure(writer.error().description());
        return session;
    }
    session->writer = std::move(writer).value();
    return session;
}

// --export-har: a saved session to a HAR file, without a proxy.
int exportHar(const qg::cli::ProxyOptions& options)
{
    auto written = qg::cli::writeSessionHar(*options.session, *options.exportHar, QG_VERSION);
    if (!written) {
        say(STDERR_FILENO, written.error().description());
        return 1;
    }
    say(STDOUT_FILENO, "Wrote " + countText(written.value()) + " to " + *options.exportHar);
    return 0;
}

// --har at exit: from the session (closed first, so it holds every submitted record), then what
// only memory kept, together at most HarRecorder::kLimit of the latest.
qg::Result<std::size_t>
writeHar(const std::filesystem::path& path, RunSession* session, const qg::cli::HarRecorder& har)
{
    if (session == nullptr || session->folder.empty())
        return har.write(path, QG_VERSION);
    session->close();
    const std::vector<const qg::HTTPTransaction*> kept = har.transactions();
    qg::cli::SessionHarOptions options;
    options.latest =
        qg::cli::HarRecorder::kLimit - std::min(kept.size(), qg::cli::HarRecorder::kLimit);
    options.after = kept;
    return qg::cli::writeSessionHar(session->folder, path, QG_VERSION, options);
}

// A state file that cannot be read runs the defaults: say why (an invalid pattern of a rewrite
// rule, say), so nobody wonders where their rules went. Rewrite rules in force get one line.
void sayStateFile(const std::filesystem::path& dataDir, const qg::Persistence::Stored& stored)
{
    const auto file = dataDir / qg::Persistence::kFileName;
    if (auto text = qg::readSmallFile(file, qg::Persistence::kMaxFileBytes)) {
        if (auto decoded = qg::Persistence::decode(*text); !decoded)
            say(STDERR_FILENO,
                "The state file " + file.string() +
                    " was not used: " + decoded.error().description());
    }
    if (const auto count = stored.configuration.rewriteRules.rules().size())
        say(STDERR_FILENO, "Rewrite rules: " + std::to_string(count));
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
    sayStateFile(dataDir, stored);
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
    // Nobody here can answer a paused exchange: the rules stay in the file for the window.
    if (!stored.configuration.breakpoints.empty()) {
        say(STDERR_FILENO,
            "Breakpoints in the state file are ignored: the headless proxy has nobody to answer "
            "a paused exchange");
        stored.configuration.breakpoints.clear();
    }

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
    // With a session, the HAR recorder only keeps what the session could not take.
    qg::cli::HarRecorder har;
    std::unique_ptr<RunSession> session = openSession(options);
    qg::SessionWriter* writer = session ? session->writer.get() : nullptr;

    // Held from here, so it goes before the output and the recorder the event drain writes to.
    const std::shared_ptr<qg::ProxyServer> server = std::move(prepared).value();
    server->setHostAllowList(qg::HostAllowList(options.allow));
    // The server reports each refused address once, so a scanner cannot flood the terminal.
    server->onClientRefused([](const std::string& address) {
        say(STDERR_FILENO,
            "Refused a connection from " + address +
                ": not this computer or a local network (see --allow-client)");
    });
    // A focused host whose client refuses our certificate: one line the first time, so an app
    // retrying in a loop does not flood the terminal. The engine goes on counting.
    server->refusedCertificates()->setHandler([](const std::string& host, std::uint64_t count) {
        if (count == 1)
            say(STDERR_FILENO,
                "A connection to " + host +
                    " refused Quillgate's certificate: the app pins its certificate, or the "
                    "device does not trust the root yet");
    });
    const bool recordHar = harPath.has_value();
    // The session takes each event after its line is made; an event it refuses (its writer
    // failed, or stayed full too long) is kept in memory for the HAR instead, with its body.
    // Finished transactions the writer had no room for (drain thread only, read after stop).
    std::size_t notWritten = 0;
    // The session keeps no WebSocket messages: a finished WebSocket goes to the HAR from memory,
    // unless the session is one the user named, which gets it (and gives it to the HAR) as ever.
    const bool sessionForHarOnly = !options.session;
    std::size_t bodiesNotKept = 0; // finished transactions written without their response body
    auto keep = [&har, &notWritten, &bodiesNotKept, writer, recordHar, sessionForHarOnly](
                    qg::HTTPTransactionEvent& event) {
        const bool finished = event.type == qg::HTTPTransactionEvent::Type::updated;
        if (writer == nullptr ||
            (recordHar && finished && sessionForHarOnly && event.transaction.webSocket)) {
            if (recordHar && finished)
                har.record(std::move(event.transaction));
            return;
        }
        // A body streamed to the session that lost a chunk on the way: the row keeps its first
        // bytes, marked truncated.
        const std::shared_ptr<const qg::StreamedBody> streamed =
            finished && event.transaction.response ? event.transaction.response->streamed : nullptr;
        const bool streamedNotKept = streamed && !streamed->kept;
        // A copy shares the body buffers; only the heads are copied.
        const auto submitted =
            recordHar && finished ? writer->submit(event) : writer->submit(std::move(event));
        if (submitted == qg::SessionWriter::Submitted::full && finished) {
            ++notWritten;
            if (streamed)
                writer->giveUp(*streamed);
        }
        if (submitted == qg::SessionWriter::Submitted::queuedWithoutBody ||
            (streamedNotKept && submitted == qg::SessionWriter::Submitted::queued))
            ++bodiesNotKept;
        // A row kept without its body is in the session, so the HAR has it from there (marked
        // as not captured) and memory does not hold the body after all.
        if ((submitted == qg::SessionWriter::Submitted::full ||
             submitted == qg::SessionWriter::Submitted::stopped) &&
            recordHar && finished) {
            // A streamed body is the session's only: memory has its first bytes.
            if (auto& response = event.transaction.response; response && response->streamed) {
                response->streamed = nullptr;
                response->bodyTruncated = true;
            }
            har.record(std::move(event.transaction));
        }
    };
    // Each batch becomes one append to the output: its lines are made in one string, and the
    // records end here, moved into the session or the HAR recorder or freed with the batch.
    std::string lines;
    qg::cli::EventDrain::Handle handle;
    if (options.jsonl) {
        handle = [&output, &lines, &keep](std::vector<qg::HTTPTransactionEvent>& batch) {
            lines.clear();
            for (auto& event : batch) {
                lines += qg::jsonLine(event);
                lines += '\n';
                // The final update brings every message again: only it is kept.
                if (event.type != qg::HTTPTransactionEvent::Type::messages)
                    keep(event);
            }
            output.writeLines(lines);
        };
    } else {
        handle = [&output, &lines, &keep](std::vector<qg::HTTPTransactionEvent>& batch) {
            lines.clear();
            for (auto& event : batch) {
                if (event.type == qg::HTTPTransactionEvent::Type::updated)
                    qg::cli::appendTransactionLine(lines, event.transaction);
                keep(event);
            }
            output.writeLines(lines);
        };
    }
    // After the server, so it is stopped (and the consumer removed) before the server goes, and
    // before the output and the recorder its handle writes to.
    // The session wants `started` too: a transaction still running at a crash is there, in flight.
    qg::cli::EventDrain drain(*server,
                              std::move(handle),
                              /*wantsStarted=*/options.jsonl || writer != nullptr,
                              /*wantsMessages=*/options.jsonl,
                              writer ? qg::cli::EventDrain::kSessionMaxGatherTime
                                     : qg::cli::EventDrain::kMaxGatherTime);

    // Large bodies go to the session in chunks as they arrive, never whole in memory.
    if (writer)
        server->events()->setBodySpool(writer->bodySpool());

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
    server->events()->setBodySpool(nullptr);
    output.close();
    if (notWritten > 0)
        say(STDERR_FILENO,
            "The session is missing " + countText(notWritten) +
                ": they arrived faster than the disk took them" +
                (harPath ? " (the HAR file has them)." : "."));
    if (bodiesNotKept > 0)
        say(STDERR_FILENO,
            "The session kept " + countText(bodiesNotKept) +
                " without their response bodies: they arrived faster than the disk took them.");
    if (harPath) {
        auto written = writeHar(*harPath, session.get(), har);
        if (!written) {
            say(STDERR_FILENO,
                "Could not write the HAR file " + *options.har + ": " +
                    written.error().description());
            return 1;
        }
        say(messageFd, "Wrote " + countText(written.value()) + " to " + *options.har);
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
    const auto& options = std::get<qg::cli::ProxyOptions>(parsed);
    if (options.exportHar)
        return exportHar(options);
    if (options.replay)
        return qg::cli::replayHar(options);
    return run(options);
}
