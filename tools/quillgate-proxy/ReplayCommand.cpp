#include "ReplayCommand.h"

#include "QuillgateCore/inspect/Har.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/Replayer.h"
#include "Support/Persistence.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace qg::cli {
namespace {

void say(int fd, const std::string& text)
{
    std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string recordedStatus(const HTTPTransaction& transaction)
{
    if (!transaction.response || transaction.response->statusCode <= 0)
        return "no answer";
    return std::to_string(transaction.response->statusCode);
}

std::string_view comparisonText(BodyComparison comparison)
{
    switch (comparison) {
    case BodyComparison::same:
        return "body same";
    case BodyComparison::changed:
        return "body changed";
    case BodyComparison::unknown:
        break;
    }
    return "body not compared";
}

} // namespace

int replayHar(const ProxyOptions& options)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto imported = Har::readFile(*options.replay);
    if (!imported) {
        say(STDERR_FILENO,
            "Could not read the HAR file " + *options.replay + ": " +
                imported.error().description());
        return 1;
    }
    HarImport file = std::move(imported).value();
    for (const HarRefusal& refusal : file.refused)
        say(STDERR_FILENO, "Not replayed: " + refusal.description());

    // Tunnels carry no request of their own to send again; they are named and left out.
    std::vector<CapturedRequest> requests;
    std::vector<const HTTPTransaction*> sent;
    std::optional<ReplayTarget> target;
    if (options.replayTo)
        target = parseReplayTarget(*options.replayTo);
    for (const HTTPTransaction& transaction : file.transactions) {
        if (transaction.request.method == "CONNECT") {
            say(STDOUT_FILENO,
                "CONNECT " + transaction.request.host + ":" +
                    std::to_string(transaction.request.port) + ": not replayed (a tunnel)");
            continue;
        }
        requests.push_back(retarget(transaction.request, target));
        sent.push_back(&transaction);
    }

    const std::filesystem::path dataDir =
        options.dataDir ? std::filesystem::path(*options.dataDir) : Persistence::directory();
    auto stored = Persistence::load(dataDir).value_or(Persistence::Stored{});
    auto runtime = std::make_shared<ProxyRuntime>(
        std::make_shared<ProxyState>(stored.configuration, std::vector<MockRule>{}),
        nullptr,
        std::make_shared<EventSink>(),
        HostAllowList(options.allow));

    std::size_t unanswered = 0;
    Replayer::run(requests,
                  runtime,
                  Replayer::kDefaultParallel,
                  [&](std::size_t index, const ReplayOutcome& outcome) {
                      const HTTPTransaction& original = *sent[index];
                      std::string line = original.request.method + " " +
                                         original.request.urlString() + ": " +
                                         recordedStatus(original) + " -> ";
                      if (outcome.status && !outcome.failure) {
                          line += std::to_string(*outcome.status) + ", ";
                          line += comparisonText(compareBodies(
                              original.response.value_or(CapturedResponse{}), outcome));
                      } else {
                          ++unanswered;
                          line += "no answer (" +
                                  (outcome.failure ? outcome.failure->description()
                                                   : std::string("the response ended early")) +
                                  ")";
                      }
                      say(STDOUT_FILENO, line);
                  });
    if (unanswered > 0) {
        say(STDERR_FILENO,
            std::to_string(unanswered) + " of " + std::to_string(requests.size()) +
                " requests got no answer");
        return 1;
    }
    if (!file.refused.empty()) {
        say(STDERR_FILENO,
            std::to_string(file.refused.size()) + " of " + std::to_string(file.entryCount) +
                " entries could not be read and were not replayed");
        return 1;
    }
    say(STDOUT_FILENO,
        "Replayed " + std::to_string(requests.size()) +
            (requests.size() == 1 ? " request" : " requests") + ", every one answered");
    return 0;
}

} // namespace qg::cli
