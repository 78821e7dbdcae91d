/*
 * Gathers bodies that arrive in chunks, keyed by number, and hashes each chunk as it comes. open()
 * reserves room in a segment for a body of known length and append() writes into that room; a
 * number append() meets first gets a nameless spool file instead. gathered() reports where the
 * bytes lie, with their length and hash, and leaves the entry in place. drop() gives reserved room
 * back, while forget() leaves that room to its new owner. The map has no lock, so calls must not
 * overlap.
 */
#include "QuillgateCore/session/SpoolFiles.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace qg {

// A body has either fd or inPlace. length counts the bytes written, so it is also the offset of
// the next write.
struct SpoolFiles::File
{
    int fd = -1;
    std::optional<BodySegments::Reserved> inPlace;
    std::uint64_t reserved = 0;
    std::uint64_t length = 0;
    XXH3_state_t* hash = XXH3_createState();

    File() { XXH3_128bits_reset(hash); }
    ~File()
    {
        XXH3_freeState(hash);
        if (fd >= 0)
            ::close(fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

namespace {

std::string reason(const std::filesystem::path& file, int error)
{
    return file.string() + ": " + std::strerror(error);
}

// A file of the folder nobody can open by name: bodies hold cookies and tokens (0600).
int anonymousFile(const std::filesystem::path& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors mean O_TMPFILE is not supported here, so a named file is tried; on others the
    // caller gets -1 and reads errno.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // Shared by all instances, so two folders' writers in one process draw different names; O_EXCL
    // catches a name left by another process.
    static std::atomic<std::uint64_t> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto name = folder / ("spool-" + std::to_string(::getpid()) + "-" +
                              std::to_string(serial.fetch_add(1)) + ".part");
        fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(name.c_str());
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

SpoolFiles::SpoolFiles(std::filesystem::path folder, BodySegments& segments)
    : folder_(std::move(folder)), segments_(segments)
{
}

Status SpoolFiles::open(std::uint64_t number, std::uint64_t length)
{
    if (length == 0 || files_.contains(number))
        return Ok{};
    auto at = segments_.reserve(length);
    if (!at)
        return at.error();
    auto file = std::make_unique<File>();
    file->inPlace = *at;
    file->reserved = length;
    files_[number] = std::move(file);
    return Ok{};
}

// Defined here because destroying the map needs File to be complete.
SpoolFiles::~SpoolFiles() = default;

Status SpoolFiles::append(std::uint64_t number, std::string_view chunk)
{
    auto& slot = files_[number];
    if (slot && slot->inPlace) {
        File& file = *slot;
        // With 10 bytes reserved and 8 written, a chunk of 3 would run past the room into whatever
        // follows it.
        if (file.length + chunk.size() > file.reserved) {
            drop(number);
            return Ok{};
        }
        XXH3_128bits_update(file.hash, chunk.data(), chunk.size());
        if (auto s = segments_.writeReserved(*file.inPlace, file.length, chunk); !s)
            return s;
        file.length += chunk.size();
        return Ok{};
    }
    if (!slot) {
        auto file = std::make_unique<File>();
        file->fd = anonymousFile(folder_);
        if (file->fd < 0) {
            // Saved first, since erasing the entry may change errno. The erase matters too:
            // files_[number] inserted a null pointer that gathered() would dereference.
            int error = errno;
            files_.erase(number);
            return Error{reason(folder_, error), ErrorKind::file};
        }
        slot = std::move(file);
    }
    File& file = *slot;
    XXH3_128bits_update(file.hash, chunk.data(), chunk.size());
    while (!chunk.empty()) {
        // A write may be short: if 60 of 100 bytes go out, the next round writes the other 40 at
        // an offset 60 further on.
        ssize_t n = ::pwrite(file.fd, chunk.data(), chunk.size(), static_cast<off_t>(file.length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error{reason(folder_, n < 0 ? errno : EIO), ErrorKind::file};
        file.length += static_cast<std::uint64_t>(n);
        chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

std::optional<SpoolFiles::Gathered> SpoolFiles::gathered(std::uint64_t number) const
{
    auto it = files_.find(number);
    if (it == files_.end())
        return std::nullopt;
    XXH128_canonical_t hash;
    // The digest leaves the hash state as it was, so more chunks may follow. The canonical form
    // has the same byte order on every machine.
    XXH128_canonicalFromHash(&hash, XXH3_128bits_digest(it->second->hash));
    return Gathered{it->second->fd,
                    it->second->inPlace,
                    it->second->reserved,
                    it->second->length,
                    std::string(reinterpret_cast<const char*>(hash.digest), sizeof hash.digest)};
}

void SpoolFiles::drop(std::uint64_t number)
{
    auto it = files_.find(number);
    if (it == files_.end())
        return;
    // The whole reservation goes back, not just the part written.
    if (it->second->inPlace)
        segments_.release(*it->second->inPlace, 0, it->second->reserved);
    files_.erase(it);
}

void SpoolFiles::forget(std::uint64_t number)
{
    files_.erase(number);
}

void SpoolFiles::dropAll()
{
    files_.clear();
}

} // namespace qg
