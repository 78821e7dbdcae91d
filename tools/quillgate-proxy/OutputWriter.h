#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qg::cli {

// Writes lines to one file descriptor, so the event handler on the proxy's threads only queues
// text and returns. A batch that finds nothing queued and a descriptor with room is written at
// once by the thread that brings it (the headless command's drain, one write per gathering, with
// no thread woken); otherwise, and for what a slow pipe leaves, the writer's own thread writes,
// so a reader that stops taking bytes never holds up the caller. Lines keep the order in which they
// were queued, which keeps a transaction's "started" before its "updated".
//
// Nothing is written until open(): the proxy may report traffic before the caller has printed
// the line that says where it listens, and that line must come first. The queueing threads are
// the proxy's own, so they never wait for the reader: past kMaxPendingBytes queued or being
// written, whole lines are dropped (a pipe that nobody reads stops the output, never the proxy).
// The notice descriptor is told while it happens: kNoticeDelay after the first drop of an
// episode, "Dropped {n} events: standard output is not being read" with the count so far, and
// once there is room again (the reader took what was written) one more such line with the drops
// since, if there were any. A new episode of drops gets its own lines. A descriptor that fails
// (closed pipe) drops the rest silently. close() writes what is queued while the reader keeps
// taking it; a reader that takes nothing for kCloseGrace is given up on, so the command still ends
// when told to.
class OutputWriter
{
  public:
    static constexpr std::size_t kMaxPendingBytes = 64u << 20;
    // Under load the writer lets lines gather this long (or up to kBatchBytes) before it writes,
    // so one wake-up and one write carry many lines instead of one each.
    static constexpr std::chrono::milliseconds kGatherTime{2};
    static constexpr std::size_t kBatchBytes = 64u << 10;
    static constexpr std::chrono::seconds kCloseGrace{2};
    // Drops are counted this long before they are first told, so the line gives a count that
    // means something rather than "1".
    static constexpr std::chrono::seconds kNoticeDelay{1};

    // noticeFd -1: drops are not told. maxPendingBytes is for tests.
    explicit OutputWriter(int fd,
                          int noticeFd = -1,
                          std::size_t maxPendingBytes = kMaxPendingBytes);
    ~OutputWriter(); // writes what is queued, then joins
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Queues one line; the newline is added here. Callable from any thread; never waits for the
    // reader. False when the line was dropped (no room, or closed).
    bool writeLine(std::string line);
    // Queues a batch of lines, each ending in a newline, as one append: the lines that fit, in
    // order, up to the first that does not; that one and the rest are dropped and counted as
    // writeLine would count them. Returns how many lines were queued.
    std::size_t writeLines(std::string_view lines);
    // Puts `first` (when not empty) before everything queued so far and starts writing.
    void open(std::string first = {});
    // Writes everything queued and stops the thread; later lines are dropped.
    void close();

  private:
    void run();
    // writeAll, except that into a pipe or a socket it writes only what fits (poll first, then
    // at most PIPE_BUF bytes), so that a writer given up on by close() is not stuck in write().
    bool writeOut(std::string_view data);
    // On the queueing thread, with nothing queued or being written: writes what the descriptor
    // takes without waiting (a file all of it, a pipe while poll says it has room) and returns
    // how much; the rest is the writer thread's. A failed descriptor counts as all written.
    std::size_t writeWhileReady(std::string_view data);

    // The notice for drops not told yet; written by the writer's thread.
    static std::string dropNotice(std::size_t dropped);
    // On the writer's thread: tells the drops of an episode that has lasted kNoticeDelay.
    void tellOngoingDrops();

    int fd_;
    int noticeFd_;
    std::size_t maxPendingBytes_;
    std::mutex lock_;
    std::condition_variable wake_;
    // Lines queued so far, one after the other: appending copies a line here on its own thread,
    // so no line's memory is freed by the writer thread, where it would contend for the
    // allocator's lock with the proxy's threads.
    std::string queue_;
    std::size_t writing_ = 0;       // bytes of the batch the writer thread is writing
    std::size_t dropped_ = 0;       // in the episode under way, not yet told
    std::size_t droppedToTell_ = 0; // an episode that has ended, not yet told
    bool dropping_ = false;         // an episode is under way
    bool toldOngoing_ = false;      // and its first notice is out
    std::chrono::steady_clock::time_point firstDrop_;
    bool open_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool writingDirectly_ = false; // a queueing thread writes; the writer thread holds back
    bool healthy_ = true;          // no write has failed
    bool mayBlock_ = false; // fd_ is a pipe, a socket or a terminal: a reader may stop taking bytes
    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> written_{0}; // bytes written so far: the reader's progress
    std::condition_variable finishedChanged_;
    std::thread thread_;
};

} // namespace qg::cli
