#include "ProxyCommandLine.h"

#include <charconv>

namespace qg::cli {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view text)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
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
        const bool takesValue =
            name == "--port" || name == "--data-dir" || name == "--allow" || name == "--har";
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
        } else if (name == "--har") {
            if (value.empty())
                return UsageError{"option '--har' needs a file name"};
            options.har = std::string(value);
        } else {
            if (value.find_first_not_of(" \t\r\n") == std::string_view::npos)
                return UsageError{"option '--allow' needs a host pattern"};
            options.allow.emplace_back(value);
        }
    }
    return options;
}

std::string usageText(std::string_view program)
{
    return "usage: " + std::string(program) +
           " [--port N] [--data-dir DIR] [--allow PATTERN]... [--jsonl] [--har FILE] [--help]"
           " [--version]\n";
}

std::string helpText(std::string_view program)
{
    return usageText(program) + R"(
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
  --jsonl           print one JSON object per transaction event ("started", "updated") on
                    standard output; every other message goes to standard error
  --har FILE        when the command stops, write every transaction that finished in this run
                    (at most 5000, the latest) to FILE as a HAR 1.2 archive; the file is
                    replaced as a whole
  -h, --help        show this text
  --version         show the version

Output: "Listening on :PORT" once the port is bound, then one line per finished transaction:
status (or state), method, URL, duration, captured body size, and the mock rule when mocked.

Exit status: 0 after a signal, 1 when the proxy cannot start, 2 for a usage error.
)";
}

} // namespace qg::cli
