#include "OutputWriter.h"

#include "QuillgateCore/base/AtomicFile.h"

#include <cerrno>
#include <unistd.h>

namespace qg::cli {

OutputWriter::OutputWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

OutputWriter::~OutputWriter()
{
    close();
}

void OutputWriter::writeLine(std::string line)
{
    std::unique_lock guard(lock_);
    drained_.wait(guard, [&] { return closing_ || !open_ || queue_.size() < kMaxPendingBytes; });
    if (closing_)
        return;
    const std::size_t before = queue_.size();
    queue_ += line;
    queue_ += '\n';
    // The writer waits either for a first line or for a full batch; other lines need no wake-up.
    if (open_ && (before == 0 || (before < kBatchBytes && queue_.size() >= kBatchBytes)))
        wake_.notify_one();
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
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return (open_ && !queue_.empty()) || closing_; });
            wake_.wait_for(
                guard, kGatherTime, [&] { return closing_ || queue_.size() >= kBatchBytes; });
            if (queue_.empty() && closing_)
                return;
            batch.clear();
            batch.swap(queue_); // the queue keeps the batch's old room for the next lines
        }
        drained_.notify_all();
        // One write per wake-up: under load many lines share one system call.
        if (healthy)
            healthy = writeAll(fd_, batch);
        if (batch.capacity() > (4u << 20))
            std::string().swap(batch);
    }
}

} // namespace qg::cli
