#include "Support/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

Status writeFailure(const std::string& path, int error)
{
    return Error{"Could not write " + path + ": " + std::strerror(error)};
}

} // namespace

Status writeFileAtomically(const std::string& path, std::string_view data)
{
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return writeFailure(path, errno);
    int error = 0;
    size_t written = 0;
    while (!error && written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            error = errno;
    }
    // mkstemp makes the file private; a certificate is public and other programs open it.
    if (!error && ::fchmod(fd, 0644) != 0)
        error = errno;
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return writeFailure(path, error);
    }
    return Ok{};
}

} // namespace qg
