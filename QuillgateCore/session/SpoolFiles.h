#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/session/BodySegments.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qg {

// The bodies a session's writer receives in chunks while their exchanges still run, many at
// once, each hashed (xxh3-128) as its chunks come so that taking it finds an equal one without
// reading it again. A body whose length is known when it opens (a Content-Length) is written in
// place in the current segment (BodySegments::reserve): its bytes are written once, as for a
// body stored whole. Any other gathers in a file of the session's folder with no name
// (O_TMPFILE, or unlinked at once where the file system has none), so neither a close nor a
// crash leaves one behind, and is copied into a segment when taken (BodySegments::adopt). The
// bytes are never in memory beyond the chunk being written.
//
// The writer's thread only.
class SpoolFiles
{
  public:
    SpoolFiles(std::filesystem::path folder, BodySegments& segments);
    ~SpoolFiles();
    SpoolFiles(const SpoolFiles&) = delete;
    SpoolFiles& operator=(const SpoolFiles&) = delete;

    // A body that will have `length` bytes (0: not known): written in place from here.
    Status open(std::uint64_t number, std::uint64_t length);
    // Appends to body `number`, made on its first chunk when it was not opened. The error names
    // the file. A body that outgrows its known length is dropped (it cannot be the one named).
    Status append(std::uint64_t number, std::string_view chunk);

    struct Gathered
    {
        int fd = -1; // the spool's, valid until drop(number); -1 for a body written in place
        std::optional<BodySegments::Reserved> inPlace;
        std::uint64_t reserved = 0; // the room held in place
        std::uint64_t length = 0;
        std::string hash; // canonical xxh3-128
    };
    // What body `number` holds so far; nothing for a body never opened or dropped.
    std::optional<Gathered> gathered(std::uint64_t number) const;
    // Closes the body's file, which frees its bytes, or releases its room in place.
    void drop(std::uint64_t number);
    // Once a body is taken: its file goes, its room in place is the extent's now.
    void forget(std::uint64_t number);
    void dropAll();
    std::size_t open() const noexcept { return files_.size(); }

  private:
    struct File;
    std::filesystem::path folder_;
    BodySegments& segments_;
    std::unordered_map<std::uint64_t, std::unique_ptr<File>> files_;
};

} // namespace qg
