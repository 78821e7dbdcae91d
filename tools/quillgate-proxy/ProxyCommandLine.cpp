#include "ProxyCommandLine.h"

#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/model/ClientAllowList.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/Replayer.h"

#include <charconv>
#include <cstdint>

namespace qg::cli {
namespace {

// A byte count, optionally followed by K, M or G (KiB, MiB, GiB; also written KiB, MiB, GiB).
std::optional<std::int64_t> parseByteCount(std::string_view text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr == text.data())
        return std::nullopt;
    std::string_view unit(ptr, static_cast<std::size_t>(end - ptr));
    int shift = 0;
    if (unit == "K" || unit == "KiB")
        shift = 10;
    else if (unit == "M" || unit == "MiB")
        shift = 20;
    else if (unit == "G" || unit == "GiB")
        shift = 30;
    else if (!unit.empty())
        return std::nullopt;
    if (value > (static_cast<std::uint64_t>(INT64_MAX) >> shift))
        return std::nullopt;
    return static_cast<std::int64_t>(value << shift);
}

// Whole seconds from 1 to the configuration's ceiling, digits only.
std::optional<std::int64_t> parseSeconds(std::string_view text)
{
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() == '-' || ec != std::errc() || ptr != end || value < 1 ||
        value > ProxyConfiguration::kMaxTimeoutSeconds)
        return std::nullopt;
    return value;
}

} // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments)
{
    ProxyOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (argument == "--") {
            if (i + 1 < arguments.size())
                return UsageError{"unexpected argument '" + std::string(arguments[i + 1]) + "'"};
            break;
        }
        if (argument == "-h" || argument == "--help")
            return ShowHelp{};
        if (argument == "--version")
            return ShowVersion{};
        if (argument == "--jsonl") {
            options.jsonl = true;
            continue;
        }

        std::string_view name = argument;
        std::optional<std::string_view> inlineValue;
        if (argument.starts_with("--")) {
            if (auto eq = argument.find('='); eq != std::string_view::npos) {
                name = argument.substr(0, eq);
                inlineValue = argument.substr(eq + 1);
            }
        }
        const bool takesValue = name == "--port" || name == "--data-dir" || name == "--allow" ||
                                name == "--allow-client" || name == "--max-request-body" ||
                                name == "--head-timeout" || name == "--idle-timeout" ||
                                name == "--har" || name == "--session" || name == "--export-har" ||
                                name == "--replay" || name == "--to";
        if (!takesValue) {
            if (argument.starts_with("-"))
                return UsageError{"unknown option '" + std::string(name) + "'"};
            return UsageError{"unexpected argument '" + std::string(argument) + "'"};
        }
        std::string_view value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            return UsageError{"option '" + std::string(name) + "' needs a value"};
        }

        if (name == "--port") {
            auto port = parsePort(value);
            if (!port)
                return UsageError{"invalid port '" + std::string(value) + "' (0 to 65535)"};
            options.port = *port;
        } else if (name == "--data-dir") {
            if (value.empty())
                return UsageError{"option '--data-dir' needs a non-empty value"};
            options.dataDir = std::string(value);
        } else if (name == "--allow-client") {
            if (auto network = ClientAllowList::parseNetwork(value); !network)
                return UsageError{"invalid --allow-client: " + network.error().description()};
            options.allowClients.emplace_back(value);
        } else if (name == "--max-request-body") {
            auto limit = parseByteCount(value);
            if (!limit)
                return UsageError{"invalid request body limit '" + std::string(value) +
                                  "' (bytes, or a number with K, M or G)"};
            options.maxRequestBodyBytes = *limit;
        } else if (name == "--head-timeout" || name == "--idle-timeout") {
            auto seconds = parseSeconds(value);
            if (!seconds)
                return UsageError{"invalid " + std::string(name.substr(2, 4)) + " timeout '" +
                                  std::string(value) + "' (whole seconds, 1 to 2147483647)"};
            (name == "--head-timeout" ? options.headTimeoutSeconds : options.idleTimeoutSeconds) =
                *seconds;
        } else if (name == "--har") {
            if (value.empty())
                return UsageError{"option '--har' needs a file name"};
            options.har = std::string(value);
        } else if (name == "--session" || name == "--export-har") {
            if (value.empty())
                return UsageError{"option '" + std::string(name) + "' needs a folder name"};
            (name == "--session" ? options.session : options.exportHar) = std::string(value);
        } else if (name == "--replay") {
            if (value.empty())
                return UsageError{"option '--replay' needs a file name"};
            options.replay = std::string(value);
        } else if (name == "--to") {
            if (!parseReplayTarget(value))
                return UsageError{"invalid --to '" + std::string(value) +
                                  "' (HOST or HOST:PORT, an IPv6 address in brackets)"};
            options.replayTo = std::string(value);
        } else {
            if (value.find_first_not_of(" \t\r\n") == std::string_view::npos)
                return UsageError{"option '--allow' needs a host pattern"};
            options.allow.emplace_back(value);
        }
    }
    if (options.exportHar && !options.session)
        return UsageError{"option '--export-har' needs '--session DIR', the session to export"};
    if (options.exportHar && options.har)
        return UsageError{"options '--export-har' and '--har' cannot be combined"};
    if (options.replayTo && !options.replay)
        return UsageError{"option '--to' needs '--replay FILE', the requests to send"};
    if (options.replay && (options.exportHar || options.har || options.session))
        return UsageError{"option '--replay' cannot be combined with '--har', '--session' or "
                          "'--export-har'"};
    return options;
}

std::string usageText(std::string_view program)
{
    return "usage: " + std::string(program) +
           " [--port N] [--data-dir DIR] [--allow PATTERN]... [--allow-client CIDR]...\n"
           "       [--max-request-body BYTES] [--head-timeout SECONDS] [--idle-timeout SECONDS]\n"
           "       [--jsonl] [--har FILE] [--session DIR] [--help] [--version]\n"
           "       " +
           std::string(program) + " --export-har FILE --session DIR\n" + "       " +
           std::string(program) +
           " --replay FILE [--to HOST] [--allow PATTERN]... [--data-dir DIR]\n";
}

std::string helpText(std::string_view program)
{
    return usageText(program) + R"help(
Runs the Quillgate proxy without the window: loads the state file (settings.json in the data
directory), loads or creates the root certificate there, listens on the configured port on every
IPv4 interface, and runs until SIGINT or SIGTERM.

Options:
  --port N          listen on port N for this run (the state file is not changed); 0 lets the
                    system choose a free port, which the "Listening on" line shows
  --data-dir DIR    use DIR as the data directory (state file and root certificate)
  --allow PATTERN   only connect to hosts matching PATTERN (a focus-list host pattern, such as
                    example.test, *.example.test or 127.0.0.1); repeatable. Requests and CONNECTs
                    to any other host are answered 403 without a name lookup or a connection.
                    Mock rules still answer every host.
  --allow-client CIDR
                    also serve clients in this network (such as 203.0.113.0/24, 2001:db8::/32,
                    or one address); repeatable. By default only this computer and local
                    networks are served (loopback, 10/8, 172.16/12, 192.168/16, 169.254/16,
                    100.64/10, ::1, fc00::/7, fe80::/10); any other client gets 403 "Quillgate
                    accepts connections from this computer and your local network only
                    (ADDRESS)" and is named once on standard error
  --max-request-body BYTES
                    the most request body bytes one connection may hold, queued requests
                    included (default 1G); a number of bytes or one with K, M or G (binary
                    units). Past it the request is answered 413 "Quillgate holds request bodies
                    up to LIMIT in memory" (LIMIT as "1 GiB", "512 KiB" or "1000 bytes") and
                    the connection closes
  --head-timeout SECONDS
                    the longest a request head may take to arrive, from its first byte
                    (default 60); a slower one is answered 408 "Quillgate closed the connection:
                    the request head did not arrive within SECONDS seconds" and the connection
                    closes. A request body is not bound by it
  --idle-timeout SECONDS
                    how long a client connection with nothing to do (no request being received
                    or answered) stays open (default 300); tunnels are never closed for this.
                    When descriptors run short, the longest-idle connections are closed first
  --jsonl           print one JSON object per transaction event ("started", "updated", and
                    "messages" for each batch of WebSocket messages) on
                    standard output; every other message goes to standard error. Output that
                    is not read never holds the proxy up: past 64 MiB waiting, events are
                    dropped, and standard error says "Dropped N events: standard output is not
                    being read" a second after the first drop, and again with the later drops
                    once the reader has caught up
  --har FILE        when the command stops, write every transaction that finished in this run
                    (at most 5000, the latest) to FILE as a HAR 1.2 archive; the file is
                    replaced as a whole. The bodies are not held in memory: they go to the
                    session of --session, or to a temporary one removed when the command stops
  --session DIR     write this run's transactions, bodies included, to a new session folder
                    in DIR (made if need be; folders 0700, files 0600: sessions hold cookies
                    and tokens). A crash loses at most the last quarter second of finished
                    transactions. If a write fails, standard error says "Could not write the
                    session: REASON. New traffic is kept in memory only." and the proxy goes on
  --export-har FILE --session DIR
                    write the saved session folder DIR as a HAR 1.2 archive to FILE and exit,
                    without starting the proxy; the folder is only read. A damaged folder, one
                    of a newer version or one that is no session is named on standard error
                    with the reason, and the exit status is 1
  --replay FILE [--to HOST]
                    send every request of the HAR file FILE again, in the file's order (four
                    at a time), and exit, without starting the proxy; with --to, each goes to
                    HOST (HOST or HOST:PORT) instead of its own host, with its Host header
                    unchanged. One line per request: method, URL, the recorded and the new
                    status, and whether the body (inflated) is the same. --allow and the state
                    file's certificate checking apply; mock rules do not. Exit status 0 when
                    every request got an answer, 1 otherwise or when the file cannot be read
  -h, --help        show this text
  --version         show the version

Output: "Listening on :PORT" once the port is bound, then one line per finished transaction:
status (or state), method, URL, duration, captured body size, and the mock rule when mocked.

Exit status: 0 after a signal, 1 when the proxy cannot start, 2 for a usage error; with
--export-har, 0 once the file is written and 1 when it cannot be.
)help";
}

} // namespace qg::cli
