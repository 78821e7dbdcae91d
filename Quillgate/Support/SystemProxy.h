#pragma once

#include "QuillgateCore/base/Result.h"
#include "Support/SetupEnvironment.h"

#include <optional>
#include <string>
#include <vector>

namespace qg {

// Points the web and secure web proxies of every enabled network service at the proxy on
// loopback, switches them off, and tells whether they point at it. A change the tool refuses
// as the current user is made once more, whole, with administrator rights. Where networksetup
// is missing, the desktop's own proxy settings are switched instead (DesktopProxy). Every call
// blocks while the tool runs: background jobs only.
class SystemProxy
{
  public:
    using Command = std::vector<std::string>; // the tool's arguments

    // The enabled network services, in the tool's order; empty when the tool cannot be run.
    static std::vector<std::string>
    services(const SetupEnvironment& env = SetupEnvironment::current());

    // True when some service's web proxy is on and set to this port.
    static bool isEnabled(int port, const SetupEnvironment& env = SetupEnvironment::current());

    static Status enable(int port, const SetupEnvironment& env = SetupEnvironment::current());
    static Status disable(const SetupEnvironment& env = SetupEnvironment::current());

    // At start, where the desktop's settings are used: puts back settings that a run which
    // died left pointing at the proxy; the message says so. Nothing to do with networksetup.
    static std::optional<std::string>
    restoreAfterCrash(const SetupEnvironment& env = SetupEnvironment::current());

    // Runs the commands in order as the current user; at the first refusal, runs the whole
    // list again as one administrator command line.
    static Status apply(const std::vector<Command>& commands,
                        const SetupEnvironment& env = SetupEnvironment::current());

    // The administrator command line for the commands: each argument single-quoted, commands
    // joined with "; " so that all of them run.
    static std::string administratorLine(const std::vector<Command>& commands,
                                         const SetupEnvironment& env);
};

} // namespace qg
