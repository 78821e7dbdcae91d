#include "SessionHar.h"

#include "QuillgateCore/base/AtomicFile.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/inspect/Har.h"
#include "QuillgateCore/session/SessionReader.h"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qg::cli {

namespace {

namespace fs = std::filesystem;

// Rows are listed by summary only (no heads, no bodies), a page at a time.
constexpr int kPageRows = 512;

Error writeError(const fs::path& out, int error)
{
    return Error{"Could not write " + out.string() + ": " +
                     std::error_code(error, std::generic_category()).message(),
                 ErrorKind::file};
}

// The ids of the finished transactions in start order, the latest `latest` of them when given.
Result<std::deque<Uuid>> finishedIds(SessionReader& reader, std::optional<std::size_t> latest)
{
    std::deque<Uuid> ids;
    std::optional<SessionPageCursor> after;
    do {
        auto page = reader.page(SessionSortKey::startedAt, false, after, kPageRows);
        if (!page)
            return page.error();
        for (const SessionRowSummary& row : page->rows) {
            if (row.state.isInFlight() || !row.completedAt)
                continue;
            ids.push_back(row.id);
            if (latest && ids.size() > *latest)
                ids.pop_front();
        }
        after = page->next;
    } while (after);
    return ids;
}

// A file that is the new archive only once rename() puts it in place; removed unless kept.
class PendingFile
{
  public:
    explicit PendingFile(const fs::path& out) : out_(out)
    {
        std::string name = out.string() + ".XXXXXX";
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        path_ = name;
        // mkstemp makes the file 0600; the archive gets the mode a plain new file would.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0644 & ~mask);
    }
    ~PendingFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool write(std::string_view text)
    {
        if (error_ == 0 && !writeAll(fd_, text))
            error_ = errno;
        return error_ == 0;
    }

    // Forces the bytes to disk, renames the file over out and forces the folder.
    Status commit()
    {
        if (error_ == 0 && ::fsync(fd_) != 0)
            error_ = errno;
        if (error_ == 0 && ::close(fd_) != 0)
            error_ = errno;
        fd_ = -1;
        if (error_ == 0 && ::rename(path_.c_str(), out_.c_str()) != 0)
            error_ = errno;
        if (error_ != 0)
            return writeError(out_, error_);
        path_.clear();
        const fs::path parent = out_.parent_path().empty() ? fs::path(".") : out_.parent_path();
        if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return Ok{};
    }

    int error() const { return error_; }

  private:
    fs::path out_;
    fs::path path_;
    int fd_ = -1;
    int error_ = 0;
};

} // namespace

Result<std::size_t> writeSessionHar(const fs::path& folder,
                                    const fs::path& out,
                                    std::string_view creatorVersion,
                                    const SessionHarOptions& options)
{
    auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
    if (!reader)
        return reader.error();
    auto ids = finishedIds(**reader, options.latest);
    if (!ids)
        return ids.error();

    PendingFile file(out);
    if (file.error() != 0)
        return writeError(out, file.error());
    Har::DocumentPieces pieces(creatorVersion);
    file.write(pieces.opening());
    for (const Uuid& id : *ids) {
        // Whole bodies: an entry holds its body's text, and only this one is in memory.
        auto stored = (*reader)->record(id, std::numeric_limits<std::uint64_t>::max());
        if (!stored)
            return stored.error();
        if (!*stored)
            continue;
        if (!file.write(pieces.entryText((*stored)->transaction)))
            return writeError(out, file.error());
    }
    for (const HTTPTransaction* t : options.after) {
        if (!file.write(pieces.entryText(*t)))
            return writeError(out, file.error());
    }
    file.write(pieces.closing());
    if (Status committed = file.commit(); !committed)
        return committed.error();
    return pieces.count();
}

} // namespace qg::cli
