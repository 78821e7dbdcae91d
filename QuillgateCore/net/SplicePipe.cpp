#include "QuillgateCore/net/SplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace qg::net {

std::unique_ptr<SplicePipe> SplicePipe::make(std::size_t wanted)
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return nullptr;
    // An unprivileged process may not pass fs/pipe-max-size, nor grow its pipes once the user's
    // pipe pages pass their soft limit: then a smaller size is tried, and at last the default
    // is kept (it still works, with more system calls per byte).
    for (std::size_t size = wanted; size >= 64 * 1024; size /= 4)
        if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size)) >= 0)
            break;
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity <= 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    return std::unique_ptr<SplicePipe>(
        new SplicePipe(fds[1], fds[0], static_cast<std::size_t>(capacity)));
}

SplicePipe::~SplicePipe()
{
    ::close(in_);
    ::close(out_);
}

} // namespace qg::net
