#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qg::cli {

// What one run of quillgate-proxy was asked to do. Everything here applies to this run only:
// nothing of it is written back to the state file.
struct ProxyOptions
{
    std::optional<std::uint16_t> port;  // replaces the configured port; 0 asks the system for one
    std::optional<std::string> dataDir; // replaces the data directory
    std::vector<std::string> allow;     // host patterns the proxy may connect to; empty: any
    std::vector<std::string> allowClients; // client networks served besides the local ones
    std::optional<std::int64_t> maxRequestBodyBytes; // replaces the configured request limit
    std::optional<std::int64_t> headTimeoutSeconds;  // replaces requestHeadTimeoutSeconds
    std::optional<std::int64_t> idleTimeoutSeconds;  // replaces idleConnectionTimeoutSeconds
    bool jsonl = false;                              // one JSON object per event on standard output
    std::optional<std::string> har;                  // HAR file written when the command stops
    // With a proxy run: the folder a new session folder is made in. With exportHar: the saved
    // session folder to read.
    std::optional<std::string> session;
    std::optional<std::string> exportHar; // write the session as HAR here and exit, no proxy
    std::optional<std::string> replay;    // send this HAR file's requests again and exit
    std::optional<std::string> replayTo;  // with replay: "host[:port]" instead of each request's

    bool operator==(const ProxyOptions&) const = default;
};

struct ShowHelp
{
    bool operator==(const ShowHelp&) const = default;
};
struct ShowVersion
{
    bool operator==(const ShowVersion&) const = default;
};
struct UsageError
{
    std::string message; // one line, without the usage text

    bool operator==(const UsageError&) const = default;
};

using ParsedCommandLine = std::variant<ProxyOptions, ShowHelp, ShowVersion, UsageError>;

// Reads the arguments after the program name. Options may be written "--name value" or
// "--name=value"; "--" ends the options, and nothing may follow it.
ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments);

std::string usageText(std::string_view program);
std::string helpText(std::string_view program);

} // namespace qg::cli
