#pragma once

#include "QuillgateCore/base/Result.h"
#include "Support/SetupEnvironment.h"

#include <string>
#include <string_view>
#include <vector>

namespace qg {

// The failure of an external command; its message is exactly what the user is shown.
using ShellError = Error;

// Runs the command-line tools of the setup routines. Every call blocks its thread until the
// child has ended, so call it from background jobs only; calls on different threads share
// nothing.
class Shell
{
  public:
    struct RunResult
    {
        int status = 0;     // exit status; -1 when the program could not be started
        std::string output; // standard output and standard error interleaved, as UTF-8
        bool operator==(const RunResult&) const = default;
    };

    // Runs executable (an absolute path) with each argument as its own argv entry, no shell in
    // between. The child inherits the environment, working folder and standard input. Output
    // that is not valid UTF-8 comes back empty. Never fails: a program that cannot be started
    // gives status -1 and the reason as output. A child killed by a signal gives 128 + signal.
    static RunResult run(const std::string& executable, const std::vector<std::string>& arguments);

    // Runs one shell command line with administrator rights behind the system's password
    // dialog: the script runner where it exists, else pkexec with "shell -c". Success carries
    // the output; a dismissed dialog fails with "Cancelled.".
    static Result<std::string>
    runAsAdmin(const std::string& command,
               const SetupEnvironment& env = SetupEnvironment::current());

    // Runs executable with its arguments as root through pkexec, which shows the desktop's
    // password dialog: no shell and no quoting in between. Success carries the output; a
    // dismissed dialog fails with "Cancelled.", a missing pkexec with one sentence saying so.
    static Result<std::string>
    runElevated(const std::string& executable,
                const std::vector<std::string>& arguments,
                const SetupEnvironment& env = SetupEnvironment::current());

    // The text as one shell word: between single quotes, an inner quote written as '\''.
    static std::string quoted(std::string_view text);
    // Like quoted(), but leaves plain paths (letters, digits, "/._-+") as they are.
    static std::string quotedIfNeeded(std::string_view text);
    // The text without spaces, tabs and line breaks at both ends.
    static std::string trimmed(std::string_view text);
    // The lines of text, split at line feeds, empty lines dropped.
    static std::vector<std::string> lines(std::string_view text);
};

} // namespace qg
