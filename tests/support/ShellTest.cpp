/*
 * Runs real programs and fake tools to fix what callers of Shell can rely on: the exit status, the
 * joined output, arguments that arrive unchanged, and quoting that a shell undoes exactly. The
 * ShellRun tests start system programs, and a status of -1 means that the program did not start.
 * The ShellAdmin tests call runAsAdmin with the tool paths in tools.env, so fakes play osascript
 * and pkexec and record their calls. A marker file such as osascript.cancel must be written before
 * the call it is meant to change.
 */
#include "Support/Shell.h"

#include "FakeTools.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace qg {
namespace {

using test::FakeTools;
using test::ToolCall;

TEST(ShellRun, StandardErrorOnlyIsTheOutput)
{
    // ls reports a missing operand on standard error alone.
    auto result = Shell::run("/bin/ls", {"/quillgate-no-such-path"});
    // GNU ls exits with 2 when it cannot access an operand named on the command line.
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("/quillgate-no-such-path"), std::string::npos) << result.output;
}

TEST(ShellRun, BothStreamsShareOnePipeInWriteOrder)
{
    auto result = Shell::run("/bin/sh", {"-c", "printf one; printf two >&2; printf three"});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(result, (Shell::RunResult{0, "onetwothree"}));
}

TEST(ShellRun, OutputLargerThanAPipeIsReadWhole)
{
    // A pipe holds 64 KiB; waiting before reading would deadlock here.
    auto result =
        Shell::run("/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; echo end >&2"});
    EXPECT_EQ(result.status, 0);
    // 1048576 bytes is 1 MiB, sixteen times what the pipe holds; the other 4 are "end" and its
    // newline.
    ASSERT_EQ(result.output.size(), 1048576u + 4);
    EXPECT_EQ(result.output.find_first_not_of('a'), 1048576u);
    EXPECT_EQ(result.output.substr(1048576), "end\n");
}

TEST(ShellRun, ArgumentsReachTheProgramUnchanged)
{
    // The script prints each argument in brackets. The "sh" after it becomes $0, which "$@" leaves
    // out.
    auto result = Shell::run("/bin/sh",
                             {"-c",
                              "printf '[%s]' \"$@\"",
                              "sh",
                              "a b",
                              "$(id)",
                              "*",
                              "~",
                              "it's \"x\" \\n",
                              "",
                              "line\nbreak"});
    EXPECT_EQ(result.output, "[a b][$(id)][*][~][it's \"x\" \\n][][line\nbreak]");
}

// A child killed by a signal is reported as shells do it, as 128 plus the signal number: SIGTERM
// is 15, which gives 143.
TEST(ShellRun, ExitStatus)
{
    struct Case
    {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15}, // killed by a signal
    };
    for (const auto& c : cases)
        EXPECT_EQ(Shell::run("/bin/sh", {"-c", c.script}).status, c.status) << c.script;
}

TEST(ShellRun, ProgramThatCannotStartGivesMinusOneAndTheReason)
{
    FakeTools tools;
    auto notExecutable = (tools.state() / "plain-file").string();
    // The file holds a proper script but may not be executed, hence EACCES. This holds for root
    // too, who can run a file only if some execute bit is set.
    test::writeFile(notExecutable, "#!/bin/sh\necho hi\n");

    struct Case
    {
        std::string path;
        int error;
    } cases[] = {
        {"/quillgate/no/such/tool", ENOENT},
        {notExecutable, EACCES},
    };
    for (const auto& c : cases) {
        auto result = Shell::run(c.path, {"--version"});
        EXPECT_EQ(result.status, -1) << c.path;
        EXPECT_NE(result.output.find(c.path), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(std::strerror(c.error)), std::string::npos) << result.output;
    }
}

TEST(ShellRun, OutputThatIsNotUTF8IsEmpty)
{
    struct Case
    {
        // The program expands the octal escapes itself, so the raw bytes first appear in its
        // output.
        const char* printf;
        const char* expected;
    } cases[] = {
        {"caf\\303\\251 \\342\\206\\222", "caf\u00e9 \u2192"}, // valid two- and three-byte forms
        {"ok\\377", ""},                                       // a byte UTF-8 never uses
        {"\\303", ""},                                         // cut short
        {"\\300\\257", ""},                                    // overlong "/"
        {"\\355\\240\\200", ""},                               // a surrogate
    };
    for (const auto& c : cases) {
        auto result = Shell::run("/usr/bin/printf", {c.printf});
        // The status stays 0 in the invalid rows as well: bad bytes empty the output but do not
        // turn the run into a failure.
        EXPECT_EQ(result, (Shell::RunResult{0, c.expected})) << c.printf;
    }
}

TEST(ShellRun, ArgumentWithNulIsRefusedRatherThanCut)
{
    // The length 3 keeps the NUL in the string. Programs get their arguments as C strings, so this
    // one would arrive as just "a".
    auto result = Shell::run("/bin/echo", {std::string("a\0b", 3)});
    EXPECT_EQ(result.status, -1);
}

// Runs from several jobs at once; also run under ThreadSanitizer. A pipe end that leaked into
// another thread's long-lived child would hold a quick command until that child ends.
TEST(ShellRun, ConcurrentCallsShareNothing)
{
    using namespace std::chrono_literals;
    std::atomic<bool> stop = false;
    std::atomic<long long> slowestMs = 0;
    std::atomic<int> runs = 0;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // The text differs for each thread and run, such as "2:17", so output that came
                // from another call would be counted as wrong.
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                auto start = std::chrono::steady_clock::now();
                auto result = Shell::run("/usr/bin/printf", {"%s", text});
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                ++runs;
                if (result != Shell::RunResult{0, text})
                    ++wrong;
                long long seen = slowestMs;
                // Raises the maximum without a lock. When another thread got in first, the failed
                // exchange loads its value into seen, and the loop ends once that is at least ms.
                while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
                }
            }
        });
    }
    // Long-lived children started while the quick ones have their pipes open.
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(10ms);
        sleepers.emplace_back([] { Shell::run("/bin/sleep", {"2"}); });
    }
    std::this_thread::sleep_for(200ms);
    // Must come before the joins, as the workers leave their loop only when they see it.
    stop = true;
    for (auto& worker : workers)
        worker.join();
    for (auto& sleeper : sleepers)
        sleeper.join();
    // More than 8 runs means more than two for each of the four workers on average, so the checks
    // below do not pass on idle threads.
    EXPECT_GT(runs, 8);
    EXPECT_EQ(wrong, 0);
    // A pipe leaked into a sleeper would hold a quick run for its whole 2 s; the margin leaves
    // room for a loaded machine.
    EXPECT_LT(slowestMs, 1200);
}

TEST(ShellQuoting, SingleQuotesAndTheFourCharacterEscape)
{
    EXPECT_EQ(Shell::quoted("Wi-Fi"), "'Wi-Fi'");
    // The quoting closes before the apostrophe, adds an escaped one and opens again.
    EXPECT_EQ(Shell::quoted("Bob's"), "'Bob'\\''s'");
    EXPECT_EQ(Shell::quoted(""), "''");
    EXPECT_EQ(Shell::quotedIfNeeded("/usr/sbin/networksetup"), "/usr/sbin/networksetup");
    EXPECT_EQ(Shell::quotedIfNeeded("/a b/tool"), "'/a b/tool'");

    // What the shell makes of it is the proof.
    const std::string nasty = "it's $(id) `id` \"x\" \\ ; rm -rf ~ *";
    auto result = Shell::run("/bin/sh", {"-c", "printf '%s' " + Shell::quoted(nasty)});
    EXPECT_EQ(result.output, nasty);
}

TEST(ShellText, TrimAndLines)
{
    EXPECT_EQ(Shell::trimmed(" \t\r\n x y \n\n"), "x y");
    EXPECT_EQ(Shell::trimmed(" \n "), "");
    // Empty lines are dropped and not returned as empty strings.
    EXPECT_EQ(Shell::lines("a\n\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(Shell::lines("\n\n").empty());
}

// The fixture is built anew for each test, so changes to tools.env do not carry over.
class ShellAdmin : public ::testing::Test
{
  protected:
    FakeTools tools;
};

TEST_F(ShellAdmin, QuotesAndBackslashesReachTheAdministratorShellUnchanged)
{
    const std::string command = "printf '%s|' 'a\"b' 'c\\d'";
    auto result = Shell::runAsAdmin(command, tools.env);
    ASSERT_TRUE(result.ok()) << result.error().description();
    // The command prints no newline itself; the last one is added on the osascript path, and the
    // pkexec result below has none.
    EXPECT_EQ(*result, "a\"b|c\\d|\n");

    auto calls = tools.calls("osascript");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        calls[0].arguments,
        (std::vector<std::string>{
            "-e",
            "do shell script \"printf '%s|' 'a\\\"b' 'c\\\\d'\" with administrator privileges"}));
}

TEST_F(ShellAdmin, CancelledDialogIsCancelledAndNothingElse)
{
    tools.write("osascript.cancel");
    auto result = Shell::runAsAdmin("true", tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), "Cancelled.");
}

TEST_F(ShellAdmin, FailedCommandGivesTheTrimmedOutput)
{
    auto result = Shell::runAsAdmin("echo 'no such service'; exit 4", tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), "0:49: execution error: no such service (4)");
}

TEST_F(ShellAdmin, WithoutTheScriptRunnerPkexecRunsTheShell)
{
    // A path with no file behind it makes runAsAdmin turn to pkexec.
    tools.env.osascript = (tools.state() / "no-osascript").string();
    tools.env.pkexec = tools.fake("pkexec");

    // The variable expands to 1 in the shell that the fake pkexec starts, which shows that the
    // command ran through it.
    const std::string command = "printf '%s' \"$QG_FAKE_ADMIN\" 'it'\\''s'";
    auto result = Shell::runAsAdmin(command, tools.env);
    ASSERT_TRUE(result.ok()) << result.error().description();
    EXPECT_EQ(*result, "1it's");
    EXPECT_EQ(tools.calls(), (std::vector<ToolCall>{{"pkexec", {"/bin/sh", "-c", command}}}));

    // Output of a failed command is trimmed and used as the message; a command that prints nothing
    // gets a message with its exit status.
    struct Case
    {
        const char* command;
        bool dismiss;
        const char* message;
    } failures[] = {
        {"true", true, "Cancelled."},
        {"echo '  refused  '; exit 3", false, "refused"},
        {"exit 5", false, "The administrator command failed with exit status 5."},
    };
    for (const auto& c : failures) {
        // The marker stays on disk between rows, so it is removed for the rows whose command
        // should run.
        if (c.dismiss)
            tools.write("pkexec.dismiss");
        else
            tools.remove("pkexec.dismiss");
        auto failed = Shell::runAsAdmin(c.command, tools.env);
        ASSERT_FALSE(failed.ok()) << c.command;
        EXPECT_EQ(failed.error().description(), c.message);
    }
}

TEST_F(ShellAdmin, NoAdministratorPathIsAClearError)
{
    tools.env.osascript = (tools.state() / "no-osascript").string();
    tools.env.pkexec = (tools.state() / "no-pkexec").string();
    auto result = Shell::runAsAdmin("true", tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description().find("Administrator rights are not available"),
              std::string::npos);
    // No fake was started, so the error comes before any attempt to run the command.
    EXPECT_TRUE(tools.calls().empty());
}

} // namespace
} // namespace qg
