#include "OutputWriter.h"

#include "QuillgateCore/base/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qg::cli {

namespace {

// Descriptors whose reader can stop taking bytes, and which poll() tells about.
bool isPipeOrSocket(int fd)
{
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 &&
           (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode));
}

} // namespace

OutputWriter::OutputWriter(int fd, int noticeFd, std::size_t maxPendingBytes)
    : fd_(fd), noticeFd_(noticeFd), maxPendingBytes_(maxPendingBytes),
      mayBlock_(isPipeOrSocket(fd)), thread_([this] { run(); })
{
}

OutputWriter::~OutputWriter()
{
    close();
}

std::string OutputWriter::dropNotice(std::size_t dropped)
{
    return "Dropped " + std::to_string(dropped) + " events: standard output is not being read\n";
}

bool OutputWriter::writeLine(std::string line)
{
    line += '\n';
    return writeLines(line) == 1;
}

std::size_t OutputWriter::writeLines(std::string_view lines)
{
    std::unique_lock guard(lock_);
    if (closing_)
        return 0;
    const std::size_t before = queue_.size();
    // Whole lines or nothing: a reader never sees half an event. The batch being written counts
    // too: room comes back when the reader has taken it, not when the writer has picked it up.
    const std::size_t pending = before + writing_;
    const std::size_t room = maxPendingBytes_ - std::min(pending, maxPendingBytes_);
    std::size_t fits = lines.size();
    if (fits > room) {
        const std::size_t lastEnd =
            room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
        fits = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
    }
    const std::string_view kept = lines.substr(0, fits);
    const std::string_view lost = lines.substr(fits);
    if (!kept.empty()) {
        if (dropping_) {
            // There is room again: the reader took what was written. The episode is over.
            droppedToTell_ += std::exchange(dropped_, 0);
            dropping_ = false;
            toldOngoing_ = false;
        }
        if (open_ && before == 0 && writing_ == 0 && droppedToTell_ == 0 && healthy_) {
            // Nothing ahead of these lines: no reason to hand them to another thread. Lines
            // queued meanwhile wait behind them (writing_ counts them as pending).
            writingDirectly_ = true;
            writing_ = kept.size();
            guard.unlock();
            const std::size_t done = writeWhileReady(kept);
            guard.lock();
            writingDirectly_ = false;
            writing_ = 0;
            if (done < kept.size())
                queue_.insert(0, kept.substr(done));
            if (!queue_.empty() || closing_)
                wake_.notify_one();
        } else {
            queue_ += kept;
            // The writer waits either for a first line or for a full batch; other lines need no
            // wake-up.
            if (open_ && (before == 0 || (before < kBatchBytes && queue_.size() >= kBatchBytes)))
                wake_.notify_one();
        }
    }
    if (!lost.empty()) {
        if (!std::exchange(dropping_, true))
            firstDrop_ = std::chrono::steady_clock::now();
        dropped_ += static_cast<std::size_t>(std::count(lost.begin(), lost.end(), '\n'));
    }
    return static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
}

void OutputWriter::open(std::string first)
{
    std::lock_guard guard(lock_);
    if (!first.empty()) {
        first.push_back('\n');
        queue_.insert(0, first);
    }
    open_ = true;
    wake_.notify_one();
}

void OutputWriter::close()
{
    {
        std::lock_guard guard(lock_);
        if (closing_ && !thread_.joinable())
            return;
        closing_ = true;
        open_ = true;
        // Drops still under way are told too.
        droppedToTell_ += std::exchange(dropped_, 0);
        dropping_ = false;
    }
    wake_.notify_one();
    {
        // While the reader takes bytes, however slowly, everything queued goes out.
        std::unique_lock guard(lock_);
        std::uint64_t seen = written_.load();
        while (!finishedChanged_.wait_for(guard, kCloseGrace, [&] { return finished_; })) {
            const std::uint64_t now = written_.load();
            if (now == seen) {
                abandoned_ = true;
                break;
            }
            seen = now;
        }
    }
    if (thread_.joinable())
        thread_.join();
}

void OutputWriter::tellOngoingDrops()
{
    std::size_t dropped = 0;
    {
        std::lock_guard guard(lock_);
        if (!dropping_ || toldOngoing_ || dropped_ == 0 ||
            std::chrono::steady_clock::now() - firstDrop_ < kNoticeDelay)
            return;
        toldOngoing_ = true;
        dropped = std::exchange(dropped_, 0);
    }
    if (noticeFd_ >= 0)
        writeAll(noticeFd_, dropNotice(dropped));
}

bool OutputWriter::writeOut(std::string_view data)
{
    if (!mayBlock_) {
        const bool ok = writeAll(fd_, data);
        written_ += data.size();
        return ok;
    }
    while (!data.empty()) {
        pollfd ready{fd_, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (abandoned_)
            return false;
        // Stuck behind a reader that takes nothing is when drops happen: say so meanwhile.
        tellOngoingDrops();
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled <= 0)
            continue;
        if (ready.revents & (POLLERR | POLLNVAL))
            return false;
        // Room for at least this much once poll says writable, so the write does not block.
        const std::size_t piece = std::min<std::size_t>(data.size(), PIPE_BUF);
        const ssize_t n = ::write(fd_, data.data(), piece);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::size_t OutputWriter::writeWhileReady(std::string_view data)
{
    if (!mayBlock_) {
        const bool ok = writeAll(fd_, data);
        written_ += data.size();
        if (!ok) {
            std::lock_guard guard(lock_);
            healthy_ = false;
        }
        return data.size();
    }
    std::size_t done = 0;
    while (done < data.size()) {
        pollfd ready{fd_, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled <= 0)
            break; // no room now (or interrupted): the writer thread waits for it
        if (ready.revents & (POLLERR | POLLNVAL)) {
            std::lock_guard guard(lock_);
            healthy_ = false;
            return data.size();
        }
        const std::size_t piece = std::min<std::size_t>(data.size() - done, PIPE_BUF);
        const ssize_t n = ::write(fd_, data.data() + done, piece);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                break;
            std::lock_guard guard(lock_);
            healthy_ = false;
            return data.size();
        }
        done += static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return done;
}

void OutputWriter::run()
{
    std::string batch;
    std::size_t dropped = 0;
    for (;;) {
        bool healthy = true;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] {
                return !writingDirectly_ && ((open_ && !queue_.empty()) || closing_);
            });
            wake_.wait_for(
                guard, kGatherTime, [&] { return closing_ || queue_.size() >= kBatchBytes; });
            if ((queue_.empty() && closing_ && droppedToTell_ == 0) || abandoned_) {
                finished_ = true;
                finishedChanged_.notify_all();
                return;
            }
            batch.clear();
            batch.swap(queue_); // the queue keeps the batch's old room for the next lines
            writing_ = batch.size();
            dropped = std::exchange(droppedToTell_, 0);
            healthy = healthy_;
        }
        // Told before the lines queued after the drops, which are what ended them.
        if (dropped > 0 && noticeFd_ >= 0)
            writeAll(noticeFd_, dropNotice(dropped));
        // One write per wake-up: under load many lines share one system call.
        if (healthy && !batch.empty())
            healthy = writeOut(batch);
        {
            std::lock_guard guard(lock_);
            writing_ = 0;
            healthy_ = healthy_ && healthy;
        }
        if (batch.capacity() > (4u << 20))
            std::string().swap(batch);
    }
}

} // namespace qg::cli
