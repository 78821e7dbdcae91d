#include "Support/SystemProxy.h"

#include "Support/DesktopProxy.h"
#include "Support/Shell.h"

#include <string_view>

namespace qg {

namespace {

constexpr const char* kProxyAddress = "127.0.0.1";

// The services, or why the tool could not be run at all: switching the proxy must not report
// success on a machine without the tool.
Result<std::vector<std::string>> listServices(const SetupEnvironment& env)
{
    Shell::RunResult result = Shell::run(env.networksetup, {"-listallnetworkservices"});
    if (result.status == -1)
        return Error{result.output};
    std::vector<std::string> lines = Shell::lines(result.output);
    std::vector<std::string> names;
    // The first line explains the asterisk that marks disabled services.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (!lines[i].starts_with('*'))
            names.push_back(lines[i]);
    }
    return names;
}

// Whole lines only, so that port 80 does not match a proxy on port 8080.
bool hasLine(std::string_view output, std::string_view wanted)
{
    for (const auto& line : Shell::lines(output)) {
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        if (text == wanted)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> SystemProxy::services(const SetupEnvironment& env)
{
    auto names = listServices(env);
    return names ? std::move(names).value() : std::vector<std::string>{};
}

bool SystemProxy::isEnabled(int port, const SetupEnvironment& env)
{
    if (!isExecutableFile(env.networksetup))
        return DesktopProxy::isEnabled(port, env);
    const std::string portLine = "Port: " + std::to_string(port);
    for (const auto& service : services(env)) {
        Shell::RunResult result = Shell::run(env.networksetup, {"-getwebproxy", service});
        if (hasLine(result.output, "Enabled: Yes") && hasLine(result.output, portLine))
            return true;
    }
    return false;
}

Status SystemProxy::enable(int port, const SetupEnvironment& env)
{
    if (!isExecutableFile(env.networksetup))
        return DesktopProxy::enable(port, env);
    auto names = listServices(env);
    if (!names)
        return names.error();
    const std::string portText = std::to_string(port);
    std::vector<Command> commands;
    for (const auto& service : *names) {
        commands.push_back({"-setwebproxy", service, kProxyAddress, portText});
        commands.push_back({"-setsecurewebproxy", service, kProxyAddress, portText});
        commands.push_back(
            {"-setproxybypassdomains", service, "*.local", "169.254/16", "localhost", "127.0.0.1"});
    }
    return apply(commands, env);
}

Status SystemProxy::disable(const SetupEnvironment& env)
{
    if (!isExecutableFile(env.networksetup))
        return DesktopProxy::disable(env);
    auto names = listServices(env);
    if (!names)
        return names.error();
    std::vector<Command> commands;
    for (const auto& service : *names) {
        commands.push_back({"-setwebproxystate", service, "off"});
        commands.push_back({"-setsecurewebproxystate", service, "off"});
    }
    return apply(commands, env);
}

std::optional<std::string> SystemProxy::restoreAfterCrash(const SetupEnvironment& env)
{
    // networksetup keeps no saved state: what a run switched on stays until switched off.
    if (isExecutableFile(env.networksetup))
        return std::nullopt;
    return DesktopProxy::restoreAfterCrash(env);
}

Status SystemProxy::apply(const std::vector<Command>& commands, const SetupEnvironment& env)
{
    bool refused = false;
    for (const auto& command : commands) {
        if (Shell::run(env.networksetup, command).status != 0) {
            refused = true;
            break;
        }
    }
    if (!refused)
        return Ok{};
    auto admin = Shell::runAsAdmin(administratorLine(commands, env), env);
    if (!admin)
        return admin.error();
    return Ok{};
}

std::string SystemProxy::administratorLine(const std::vector<Command>& commands,
                                           const SetupEnvironment& env)
{
    std::string line;
    for (const auto& command : commands) {
        if (!line.empty())
            line += "; ";
        line += Shell::quotedIfNeeded(env.networksetup);
        for (const auto& argument : command) {
            line += ' ';
            line += Shell::quoted(argument);
        }
    }
    return line;
}

} // namespace qg
