#include "Support/ShellPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qg::detail {

// Without pipe2 the flag is set right after creation; the window in between is as narrow as
// the system allows.
int openChildOutputPipe(int fds[2])
{
    if (::pipe(fds) != 0)
        return errno;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return error;
        }
    }
    return 0;
}

} // namespace qg::detail
