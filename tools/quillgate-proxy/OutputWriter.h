#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace qg::cli {

// Writes lines to one file descriptor from its own thread, so the event handler on the proxy's
// threads only queues text and returns. Lines keep the order in which they were queued, which
// keeps a transaction's "started" before its "updated".
//
// Nothing is written until open(): the proxy may report traffic before the caller has printed
// the line that says where it listens, and that line must come first. A reader that stops
// reading does not make memory grow without bound: past kMaxPendingBytes the queueing threads
// wait. A descriptor that fails (closed pipe) drops the rest silently; the proxy keeps running.
class OutputWriter
{
  public:
    static constexpr std::size_t kMaxPendingBytes = 64u << 20;
    // Under load the writer lets lines gather this long (or up to kBatchBytes) before it writes,
    // so one wake-up and one write carry many lines instead of one each.
    static constexpr std::chrono::milliseconds kGatherTime{2};
    static constexpr std::size_t kBatchBytes = 64u << 10;

    explicit OutputWriter(int fd);
    ~OutputWriter(); // writes what is queued, then joins
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Queues one line; the newline is added here. Callable from any thread.
    void writeLine(std::string line);
    // Puts `first` (when not empty) before everything queued so far and starts writing.
    void open(std::string first = {});
    // Writes everything queued and stops the thread; later lines are dropped.
    void close();

  private:
    void run();

    int fd_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    // Lines queued so far, one after the other: appending copies a line here on its own thread,
    // so no line's memory is freed by the writer thread, where it would contend for the
    // allocator's lock with the proxy's threads.
    std::string queue_;
    bool open_ = false;
    bool closing_ = false;
    std::thread thread_;
};

} // namespace qg::cli
