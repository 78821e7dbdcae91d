#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

// The state file: the user's configuration and mock rules, kept across runs as "settings.json"
// in the data directory. Called from one thread at a time (the application's main thread, or
// the headless proxy's). A missing or bad file means defaults, silently; a failed write leaves
// the previous file in place and says why, for the application to show.
class Persistence
{
  public:
    struct Stored
    {
        ProxyConfiguration configuration;
        std::vector<MockRule> mockRules;

        friend bool operator==(const Stored&, const Stored&) = default;
    };

    static constexpr std::string_view kFileName = "settings.json";
    // Larger files are refused rather than read into memory whole.
    static constexpr std::uintmax_t kMaxFileBytes = 256u * 1024 * 1024;

    // The per-user data folder (macOS: ~/Library/Application Support/Quillgate; elsewhere
    // $XDG_DATA_HOME/Quillgate or ~/.local/share/Quillgate), created with its parents when
    // missing. A failure to create it is ignored; the location is returned anyway.
    static std::filesystem::path directory();

    // The stored value, or nothing when the file is missing, unreadable, not JSON or not of the
    // right shape. The explicit form reads from that folder instead of directory().
    static std::optional<Stored> load();
    static std::optional<Stored> load(const std::filesystem::path& directory);

    // Replaces the file atomically (a temporary file in the same folder, flushed to disk, then
    // renamed over it), so a reader or a crash sees the old or the whole new file. Creates the
    // folder when needed. A failure ("{file}: {the system's reason}") leaves the old file.
    static Status save(const Stored& stored);
    static Status save(const Stored& stored, const std::filesystem::path& directory);

    // The file's text: pretty-printed, keys sorted, UTF-8. Nothing when a text is not valid
    // UTF-8 and so cannot be written as JSON.
    static std::optional<std::string> encode(const Stored& stored);
    // The strict reading of a file's text; the error names the offending key.
    static Result<Stored> decode(std::string_view text);

  private:
    // The operating system's per-user application data root, without "Quillgate".
    static std::filesystem::path platformDataRoot();
};

} // namespace qg
