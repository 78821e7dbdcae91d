// The proxy engine with breakpoints, answered from standard input, for the breakpoint
// end-to-end script: the headless command ignores breakpoints (nobody could answer), so this
// stands where the window does and makes the same engine call its controller makes.
//
//   qg-breakpoint-driver DATADIR CONFIG.json
// listens on 127.0.0.1 and a free port with the configuration in CONFIG.json (the state file's
// "configuration" object), prints "Listening on :N", then one line per event:
//   PAUSED request|response ID METHOD URL     an exchange waits
//   ENDED ID STATUS completed|failed NOTES   a transaction's final record ("-" for no status)
// and takes one command per line:
//   continue ID | abort ID
//   request ID PATH NAME VALUE     the held request with PATH and the header NAME: VALUE added
//   response ID STATUS BODY        the held response with STATUS and BODY (rest of the line)
//   stop                           stops the proxy ("STOPPED"), then exits once input ends
#include "QuillgateCore/model/ModelsJson.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyStartup.h"

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

std::mutex outputLock;

void say(const std::string& line)
{
    std::lock_guard guard(outputLock);
    std::cout << line << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: qg-breakpoint-driver DATADIR CONFIG.json\n";
        return 2;
    }
    std::ifstream file(argv[2]);
    auto configuration = qg::configurationFromJson(nlohmann::json::parse(file, nullptr, false));
    if (!configuration) {
        std::cerr << configuration.error().description() << '\n';
        return 1;
    }
    configuration->port = 0;
    auto state = std::make_shared<qg::ProxyState>(*configuration, std::vector<qg::MockRule>{});
    qg::ProxyStartup::Options options;
    options.dataDirectory = argv[1];
    options.listenAddress = "127.0.0.1";
    auto prepared = qg::ProxyStartup::prepare(state, options);
    if (!prepared) {
        std::cerr << prepared.error().description() << '\n';
        return 1;
    }
    std::shared_ptr<qg::ProxyServer> server = *prepared;

    // What the window's store keeps of a paused exchange: the record to edit from.
    std::mutex heldLock;
    std::map<std::string, qg::HTTPTransaction> held;
    std::condition_variable woken;
    bool wake = false, done = false;
    server->onEvents([&] {
        std::lock_guard guard(heldLock);
        wake = true;
        woken.notify_one();
    });
    std::thread drain([&] {
        std::vector<qg::HTTPTransactionEvent> events;
        for (;;) {
            {
                std::unique_lock guard(heldLock);
                woken.wait_for(guard, std::chrono::milliseconds(50), [&] { return wake || done; });
                if (done && !wake)
                    return;
                wake = false;
            }
            events.clear();
            server->takeEvents(events, 4096);
            for (qg::HTTPTransactionEvent& event : events) {
                const qg::HTTPTransaction& t = event.transaction;
                const std::string id = t.id.toString();
                if (event.type == qg::HTTPTransactionEvent::Type::paused && t.breakpoint &&
                    t.breakpoint->pausedAt != qg::BreakpointTrace::Stage::none) {
                    const bool request =
                        t.breakpoint->pausedAt == qg::BreakpointTrace::Stage::request;
                    {
                        std::lock_guard guard(heldLock);
                        held[id] = t;
                    }
                    say(std::string("PAUSED ") + (request ? "request " : "response ") + id + " " +
                        t.request.method + " " + t.request.urlString());
                } else if (event.type == qg::HTTPTransactionEvent::Type::updated) {
                    std::string notes;
                    if (t.breakpoint)
                        for (const std::string& note : t.breakpoint->notes)
                            notes += (notes.empty() ? "" : "; ") + note;
                    say("ENDED " + id + " " +
                        (t.response ? std::to_string(t.response->statusCode) : "-") + " " +
                        (t.state.isFailed() ? "failed" : "completed") + " " + notes);
                }
            }
        }
    });

    if (auto started = qg::ProxyStartup::start(*server); !started) {
        std::cerr << started.error().description() << '\n';
        return 1;
    }
    say("Listening on :" + std::to_string(server->boundPort().value_or(0)));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, id;
        words >> command >> id;
        if (command == "stop") {
            server->stop();
            say("STOPPED");
            continue;
        }
        std::optional<qg::HTTPTransaction> record;
        {
            std::lock_guard guard(heldLock);
            if (auto found = held.find(id); found != held.end())
                record = found->second;
        }
        qg::BreakpointAnswer answer;
        if (command == "abort") {
            answer.kind = qg::BreakpointAnswer::Kind::abort;
        } else if (command == "request" && record) {
            std::string path, name, value;
            words >> path >> name >> value;
            answer.kind = qg::BreakpointAnswer::Kind::continueEdited;
            answer.request = record->request;
            answer.request->path = path;
            answer.request->headers.push_back({name, value});
        } else if (command == "response" && record && record->response) {
            std::int64_t status = 0;
            words >> status;
            std::string body;
            std::getline(words >> std::ws, body);
            answer.kind = qg::BreakpointAnswer::Kind::continueEdited;
            answer.response = record->response;
            answer.response->statusCode = status;
            answer.response->reasonPhrase = "Edited";
            answer.response->body = qg::Bytes(std::move(body));
        } else if (command != "continue") {
            say("UNKNOWN " + line);
            continue;
        }
        const auto parsed = qg::Uuid::parse(id);
        say(std::string(parsed && server->breakpoints()->answer(*parsed, std::move(answer))
                            ? "ANSWERED "
                            : "NOT-PAUSED ") +
            id);
    }
    server->stop();
    {
        std::lock_guard guard(heldLock);
        done = true;
        woken.notify_one();
    }
    drain.join();
    return 0;
}
