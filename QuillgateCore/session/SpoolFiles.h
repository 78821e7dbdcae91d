#pragma once

#include "QuillgateCore/base/Result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qg {

// The bodies a session's writer receives in chunks while their exchanges still run: one file
// each in the session's folder, with no name (O_TMPFILE, or unlinked at once where the file
// system has none), so neither a close nor a crash ever leaves one behind; and the xxh3-128 of
// each, hashed as its chunks come, so taking the body into a segment (BodySegments::adopt)
// finds an equal one without reading it again. Many bodies are open at once; the bytes are
// never in memory beyond the chunk being written.
//
// The writer's thread only.
class SpoolFiles
{
  public:
    explicit SpoolFiles(std::filesystem::path folder);
    ~SpoolFiles();
    SpoolFiles(const SpoolFiles&) = delete;
    SpoolFiles& operator=(const SpoolFiles&) = delete;

    // Appends to body `number`, made on its first chunk. The error names the folder.
    Status append(std::uint64_t number, std::string_view chunk);

    struct Gathered
    {
        int fd = -1; // the spool's, valid until drop(number)
        std::uint64_t length = 0;
        std::string hash; // canonical xxh3-128
    };
    // What body `number` holds so far; nothing for a body never opened or dropped.
    std::optional<Gathered> gathered(std::uint64_t number) const;
    // Closes the body's file, which frees its bytes.
    void drop(std::uint64_t number);
    void dropAll();
    std::size_t open() const noexcept { return files_.size(); }

  private:
    struct File;
    std::filesystem::path folder_;
    std::unordered_map<std::uint64_t, std::unique_ptr<File>> files_;
};

} // namespace qg
