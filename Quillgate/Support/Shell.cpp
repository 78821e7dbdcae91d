#include "Support/Shell.h"

#include "QuillgateCore/base/TextEncoding.h"
#include "Support/ShellPipe.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qg {

namespace {

// Exit status pkexec gives when the user dismisses its authentication dialog.
constexpr int kPkexecDismissed = 126;

Shell::RunResult startFailure(const std::string& executable, int error)
{
    return {-1, "Could not start " + executable + ": " + std::strerror(error)};
}

class SpawnActions
{
  public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions()
    {
        if (ok_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

} // namespace

Shell::RunResult Shell::run(const std::string& executable,
                            const std::vector<std::string>& arguments)
{
    // An argument cannot carry a NUL byte through exec; cutting it short would run something
    // other than what was asked.
    for (const auto& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            return {-1, "Could not start " + executable + ": an argument contains a NUL character"};
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // A write end inherited by another thread's child would keep this pipe open after our
    // child has ended, hence close-on-exec.
    int fds[2];
    if (int error = detail::openChildOutputPipe(fds))
        return startFailure(executable, error);
    const int readEnd = fds[0];
    const int writeEnd = fds[1];

    SpawnActions actions;
    int error = actions.ok() ? 0 : ENOMEM;
    if (!error)
        error = posix_spawn_file_actions_adddup2(actions.get(), writeEnd, STDOUT_FILENO);
    if (!error)
        error = posix_spawn_file_actions_adddup2(actions.get(), writeEnd, STDERR_FILENO);
    pid_t pid = -1;
    if (!error)
        error = posix_spawn(&pid, executable.c_str(), actions.get(), nullptr, argv.data(), environ);
    ::close(writeEnd);
    if (error) {
        ::close(readEnd);
        return startFailure(executable, error);
    }

    // Read to the end before waiting: a child that writes more than the pipe holds would
    // otherwise block forever on a full pipe.
    std::string output;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(readEnd);

    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0) {
        if (errno != EINTR)
            return {-1, "Could not wait for " + executable + ": " + std::strerror(errno)};
    }
    int status = -1;
    if (WIFEXITED(waitStatus))
        status = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus))
        status = 128 + WTERMSIG(waitStatus);

    if (!isValidUtf8(output))
        output.clear();
    return {status, std::move(output)};
}

Result<std::string> Shell::runAsAdmin(const std::string& command, const SetupEnvironment& env)
{
    if (isExecutableFile(env.osascript)) {
        std::string escaped;
        escaped.reserve(command.size() + 8);
        for (char c : command) {
            if (c == '\\')
                escaped += "\\\\";
            else if (c == '"')
                escaped += "\\\"";
            else
                escaped += c;
        }
        const std::string script =
            "do shell script \"" + escaped + "\" with administrator privileges";
        RunResult result = run(env.osascript, {"-e", script});
        if (result.status == 0)
            return std::move(result.output);
        if (result.output.find("-128") != std::string::npos)
            return ShellError{"Cancelled."};
        return ShellError{trimmed(result.output)};
    }

    if (isExecutableFile(env.pkexec))
        return runElevated(env.shell, {"-c", command}, env);

    return ShellError{"Administrator rights are not available on this system: neither " +
                      env.osascript + " nor " + env.pkexec + " was found."};
}

Result<std::string> Shell::runElevated(const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       const SetupEnvironment& env)
{
    if (!isExecutableFile(env.pkexec))
        return ShellError{"Administrator rights are not available: " + env.pkexec +
                          " was not found."};
    std::vector<std::string> command = {executable};
    command.insert(command.end(), arguments.begin(), arguments.end());
    RunResult result = run(env.pkexec, command);
    if (result.status == 0)
        return std::move(result.output);
    if (result.status == kPkexecDismissed)
        return ShellError{"Cancelled."};
    std::string message = trimmed(result.output);
    if (message.empty())
        message = "The administrator command failed with exit status " +
                  std::to_string(result.status) + ".";
    return ShellError{std::move(message)};
}

std::string Shell::quoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string Shell::quotedIfNeeded(std::string_view text)
{
    if (text.empty())
        return quoted(text);
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
        if (!plain)
            return quoted(text);
    }
    return std::string(text);
}

std::string Shell::trimmed(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> Shell::lines(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace qg
