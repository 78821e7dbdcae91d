#include "Support/ShellPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qg::detail {

int openChildOutputPipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

} // namespace qg::detail
