#include "QuillgateCore/base/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <openssl/rand.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qg {

namespace {

namespace fs = std::filesystem;

Error describeFailure(std::string_view what, const fs::path& path, int error)
{
    return Error{std::string(what) + " " + path.string() + ": " +
                     std::error_code(error, std::generic_category()).message(),
                 ErrorKind::file};
}

} // namespace

bool writeAll(int fd, std::string_view data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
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

Status writeFileAtomically(const fs::path& path,
                           std::string_view content,
                           mode_t mode,
                           bool exactMode,
                           WriteFailureText wording)
{
    // Every failure of the steps below, worded as the caller wants it.
    auto fileError = [&](std::string_view what, const fs::path& file, int error) {
        if (wording == WriteFailureText::asWrite)
            return describeFailure("Could not write", path, error);
        if (wording == WriteFailureText::pathAndReason)
            return Error{path.string() + ": " + std::generic_category().message(error),
                         ErrorKind::file};
        return describeFailure(what, file, error);
    };
    // A random name that nobody can guess in advance, opened with O_EXCL and O_NOFOLLOW: a link
    // planted in the folder cannot redirect the write.
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char suffix[8];
        if (RAND_bytes(suffix, sizeof suffix) != 1)
            return Error{"Could not make a temporary file name for " + path.string(),
                         ErrorKind::file};
        char hex[2 * sizeof suffix + 1];
        for (std::size_t i = 0; i < sizeof suffix; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", suffix[i]);
        temporary = path;
        temporary += std::string(".tmp-") + hex;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            return fileError("Could not create", temporary, errno);
    }
    if (fd < 0)
        return fileError("Could not create", temporary, EEXIST);

    auto fail = [&](std::string_view what) {
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return Status(fileError(what, path, error));
    };
    // The umask may only remove bits; exactMode makes the mode exact.
    if (exactMode && ::fchmod(fd, mode) != 0)
        return fail("Could not set the permissions of");
    if (!writeAll(fd, content) || ::fsync(fd) != 0)
        return fail("Could not write");
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fileError("Could not write", path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fileError("Could not replace", path, error);
    }
    // The rename lives in the folder: until the folder is on disk too, a crash can bring back
    // the old file (or none) although the new one was reported written.
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return fileError("Could not open the folder of", path, errno);
    const bool synced = ::fsync(folderFd) == 0;
    const int syncError = errno;
    ::close(folderFd);
    if (!synced)
        return fileError("Could not write", path, syncError);
    return Ok{};
}

} // namespace qg
