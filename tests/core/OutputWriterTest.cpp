// The headless command's output thread against a pipe that nobody reads: the proxy's threads
// that queue events never wait for the reader; past the bound whole events are dropped, the
// notice descriptor is told while the reader is still away (with the count so far) and again
// once it has caught up (with the drops since), and each later episode is told again.
#include "OutputWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qg::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBound = 64 * 1024;
constexpr std::size_t kLineBytes = 1000;

struct Pipe
{
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
};

// Line `index` of an episode: its number, padded to kLineBytes.
std::string line(char episode, std::size_t index)
{
    std::string text = std::string(1, episode) + std::to_string(index) + ":";
    text.resize(kLineBytes, '.');
    return text;
}

// Reads until `lines` newlines have arrived (what was read stays in *out), or the deadline.
bool readLines(int fd, std::size_t lines, std::string* out)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[8192];
    std::size_t seen = 0;
    for (char c : *out)
        seen += c == '\n';
    while (seen < lines && std::chrono::steady_clock::now() < deadline) {
        pollfd polled{fd, POLLIN, 0};
        if (::poll(&polled, 1, 200) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            seen += buffer[i] == '\n';
        out->append(buffer, static_cast<std::size_t>(n));
    }
    return seen >= lines;
}

// Fills the pipe until it takes no more, as a reader that stopped long ago leaves it; returns the
// bytes written. The descriptor is blocking again afterwards, as standard output is.
std::size_t fillUp(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '#');
    std::size_t total = 0;
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;)
        total += static_cast<std::size_t>(n);
    ::fcntl(fd, F_SETFL, flags);
    return total;
}

// What the notice descriptor holds now, without waiting.
std::string pendingText(int fd)
{
    std::string text;
    char buffer[1024];
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::fcntl(fd, F_SETFL, flags);
    return text;
}

TEST(OutputWriter, AReaderThatStopsCostsEventsNotTheProxysThreads)
{
    Pipe out;
    Pipe notices;
    ASSERT_GE(out.read, 0);
    ASSERT_GE(notices.read, 0);
    OutputWriter writer(out.write, notices.write, kBound);
    writer.open();

    for (const char episode : {'a', 'b'}) {
        SCOPED_TRACE(std::string("episode ") + episode);
        // Nobody reads: the pipe is full, and far more comes than the bound holds, from a
        // thread of its own as from a proxy's loop.
        const std::size_t stale = fillUp(out.write);
        ASSERT_GT(stale, 0u);
        std::size_t taken = 0;
        std::size_t dropped = 0;
        std::promise<void> done;
        std::thread queueing([&] {
            for (std::size_t i = 0; i < 1000; ++i) {
                if (writer.writeLine(line(episode, i)))
                    ++taken;
                else
                    ++dropped;
            }
            done.set_value();
        });
        const bool returned = done.get_future().wait_for(20s) == std::future_status::ready;
        if (!returned) {
            ADD_FAILURE() << "writeLine waits for a reader that never comes";
            // A reader after all, so that the test ends instead of hanging.
            std::thread drain([fd = out.read] {
                char buffer[8192];
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
            });
            queueing.join();
            writer.close();
            ::close(std::exchange(out.write, -1));
            drain.join();
            return;
        }
        queueing.join();
        ASSERT_GT(dropped, 0u);
        const auto notice = [](std::size_t n) {
            return "Dropped " + std::to_string(n) + " events: standard output is not being read\n";
        };
        // Told while the reader is still away: whoever watches standard error learns it now,
        // not when (if ever) the reader comes back.
        std::string told;
        ASSERT_TRUE(readLines(notices.read, 1, &told)) << "no notice while the reader is away";
        EXPECT_EQ(told, notice(dropped));
        // Drops after that line, in the same episode, are told when it ends.
        std::size_t droppedLater = 0;
        for (std::size_t i = 0; i < 5; ++i)
            droppedLater += writer.writeLine(line(episode, 5000 + i)) ? 0 : 1;
        ASSERT_EQ(droppedLater, 5u);
        EXPECT_EQ(pendingText(notices.read), "") << "one notice while the episode lasts";

        // The reader catches up: every event taken arrives whole and in order, and nothing of
        // the dropped ones does.
        std::string received;
        ASSERT_TRUE(readLines(out.read, taken, &received)) << received.size() << " bytes";
        ASSERT_EQ(received.substr(0, stale), std::string(stale, '#'));
        received.erase(0, stale);
        std::string expected;
        for (std::size_t i = 0; i < taken; ++i)
            expected += line(episode, i) + "\n";
        EXPECT_EQ(received, expected);

        // The next event goes out again, and the later drops are told, once, with their count.
        const std::string after = std::string("after-") + episode;
        ASSERT_TRUE(writer.writeLine(after));
        std::string resumed;
        ASSERT_TRUE(readLines(out.read, 1, &resumed));
        EXPECT_EQ(resumed, after + "\n");
        std::string toldAtTheEnd;
        ASSERT_TRUE(readLines(notices.read, 1, &toldAtTheEnd));
        EXPECT_EQ(toldAtTheEnd, notice(droppedLater));
    }
    writer.close();
    EXPECT_EQ(pendingText(notices.read), "") << "no further notice";
}

// The headless command queues one batch of lines per drain of the proxy's events. Against a
// reader that stopped, a batch keeps whole lines, in order, up to the bound; the line that does
// not fit and every line after it are dropped and told as events, as single lines would be.
TEST(OutputWriter, ABatchKeepsWholeLinesUpToTheBound)
{
    Pipe out;
    Pipe notices;
    ASSERT_GE(out.read, 0);
    ASSERT_GE(notices.read, 0);
    OutputWriter writer(out.write, notices.write, kBound);
    writer.open();
    const std::size_t stale = fillUp(out.write);
    ASSERT_GT(stale, 0u);

    constexpr std::size_t kLines = 100;
    std::string batch;
    for (std::size_t i = 0; i < kLines; ++i)
        batch += line('d', i) + "\n";
    const std::size_t fitting = kBound / (kLineBytes + 1);
    ASSERT_LT(fitting, kLines);
    EXPECT_EQ(writer.writeLines(batch), fitting);
    EXPECT_EQ(writer.writeLines(line('d', 500) + "\n" + line('d', 501) + "\n"), 0u)
        << "no room: the whole batch is dropped";

    const auto notice = [](std::size_t n) {
        return "Dropped " + std::to_string(n) + " events: standard output is not being read\n";
    };
    std::string told;
    ASSERT_TRUE(readLines(notices.read, 1, &told));
    EXPECT_EQ(told, notice(kLines - fitting + 2));

    std::string received;
    ASSERT_TRUE(readLines(out.read, fitting, &received));
    ASSERT_EQ(received.substr(0, stale), std::string(stale, '#'));
    EXPECT_EQ(received.substr(stale), batch.substr(0, fitting * (kLineBytes + 1)));
    writer.close();
    EXPECT_EQ(pendingText(notices.read), "") << "the drops were told once";
}

// Told to stop with a reader that takes nothing, the command still ends: close() gives the
// reader a grace period without progress, then lets the rest go, instead of joining a thread
// stuck in write() for ever. A reader that does take the bytes gets all of them.
TEST(OutputWriter, CloseEndsWhenTheReaderTakesNothing)
{
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "a reader" : "no reader");
        Pipe out;
        ASSERT_GE(out.read, 0);
        const std::size_t stale = fillUp(out.write);
        OutputWriter writer(out.write, -1, kBound);
        writer.open();
        ASSERT_TRUE(writer.writeLine(line('c', 0)));
        std::string received;
        std::thread reader;
        if (reading)
            reader = std::thread([&] { readLines(out.read, 1, &received); });
        std::promise<void> done;
        std::thread closing([&] {
            writer.close();
            done.set_value();
        });
        const bool ended = done.get_future().wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "close() waits for ever";
        if (!ended) {
            std::string ignored;
            readLines(out.read, SIZE_MAX, &ignored); // let it go, so the test ends
        }
        closing.join();
        if (reading) {
            reader.join();
            EXPECT_EQ(received, std::string(stale, '#') + line('c', 0) + "\n");
        }
    }
}

// A batch that finds nothing queued is written by the caller's thread while the pipe has room;
// what the pipe cannot take yet is the writer thread's, ahead of the lines queued after it. The
// reader must get every byte once, in order, however the batch was split: as much room as the
// whole batch, part of it, or none.
TEST(OutputWriter, ABatchSplitBetweenTheCallerAndTheWriterKeepsItsOrder)
{
    constexpr std::size_t kLines = 20;
    struct Case
    {
        const char* what;
        std::size_t roomPages; // 4096-byte pages read out of a full pipe before the batch
    };
    const Case cases[] = {
        {"no room", 0},
        {"room for part of the batch", 2},
        {"room for all of it", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe out;
        ASSERT_GE(out.read, 0);
        OutputWriter writer(out.write, -1, kBound);
        writer.open();
        const std::size_t stale = fillUp(out.write);
        std::string received;
        const std::size_t room = std::min(stale, c.roomPages * 4096);
        received.resize(room);
        for (std::size_t got = 0; got < room;) {
            const ssize_t n = ::read(out.read, received.data() + got, room - got);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        std::string batch;
        for (std::size_t i = 0; i < kLines; ++i)
            batch += line('s', i) + "\n";
        ASSERT_EQ(writer.writeLines(batch), kLines);
        ASSERT_TRUE(writer.writeLine(line('t', 0)));
        ASSERT_TRUE(readLines(out.read, kLines + 1, &received));
        writer.close();
        received += pendingText(out.read);
        EXPECT_EQ(received, std::string(stale, '#') + batch + line('t', 0) + "\n");
    }
}

} // namespace
} // namespace qg::cli
