#include "OutputWriter.h"

#include <cerrno>
#include <unistd.h>

namespace qg::cli {
namespace {

// False once the descriptor has failed for good.
bool writeAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

OutputWriter::OutputWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

OutputWriter::~OutputWriter()
{
    close();
}

void OutputWriter::writeLine(std::string line)
{
    line.push_back('\n');
    std::unique_lock guard(lock_);
    drained_.wait(guard, [&] { return closing_ || !open_ || pendingBytes_ < kMaxPendingBytes; });
    if (closing_)
        return;
    const std::size_t before = pendingBytes_;
    pendingBytes_ += line.size();
    queue_.push_back(std::move(line));
    // The writer waits either for a first line or for a full batch; other lines need no wake-up.
    if (open_ && (before == 0 || (before < kBatchBytes && pendingBytes_ >= kBatchBytes)))
        wake_.notify_one();
}

void OutputWriter::open(std::string first)
{
    std::lock_guard guard(lock_);
    if (!first.empty()) {
        first.push_back('\n');
        pendingBytes_ += first.size();
        queue_.push_front(std::move(first));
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
    }
    wake_.notify_one();
    drained_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void OutputWriter::run()
{
    bool healthy = true;
    std::string batch;
    for (;;) {
        std::deque<std::string> lines;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return (open_ && !queue_.empty()) || closing_; });
            wake_.wait_for(guard, kGatherTime,
                           [&] { return closing_ || pendingBytes_ >= kBatchBytes; });
            if (queue_.empty() && closing_)
                return;
            lines.swap(queue_);
            pendingBytes_ = 0;
        }
        drained_.notify_all();
        // One write per wake-up: under load many lines share one system call.
        batch.clear();
        for (auto& line : lines)
            batch += line;
        if (healthy)
            healthy = writeAll(fd_, batch);
        if (batch.capacity() > (4u << 20))
            std::string().swap(batch);
    }
}

} // namespace qg::cli
