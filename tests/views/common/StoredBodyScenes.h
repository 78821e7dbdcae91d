#pragma once

// A session on disk holding one large download, for the paged body viewer's tests, bench and
// screenshots: written with the real session writer and read back with a cap, as the window
// reads records, so the large body reaches the detail pane as a stored body.

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/session/StoredBodySource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qgtest::scenes {

// The byte at an offset of the stored bodies: the same for any size, so a window at any
// offset can be checked without the body.
char storedBodyByte(std::uint64_t offset);

struct StoredDownload
{
    std::filesystem::path folder;                  // the session folder (under the root given)
    qg::SessionRecord record;                      // as read back: bodies above the cap left out
    std::shared_ptr<qg::SessionBodyReader> bodies; // a reader of its own for the viewer
};

// Writes a session under root holding one finished GET whose response is size bytes of
// storedBodyByte() with that type (and encoding, when given), and reads it back with
// wholeBodyCap. The body is whole in memory while it is written (the writer takes a record's
// buffer), then let go. Nothing on failure, with the reason in *error.
std::optional<StoredDownload> storedDownload(const std::filesystem::path& root,
                                             std::uint64_t size,
                                             const std::string& contentType,
                                             std::uint64_t wholeBodyCap,
                                             std::string* error,
                                             const std::string& contentEncoding = {});

} // namespace qgtest::scenes
