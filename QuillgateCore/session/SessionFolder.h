#pragma once

#include "QuillgateCore/base/Result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qg {

// A saved session as the sessions root lists it.
struct SessionListing
{
    std::filesystem::path folder;
    std::chrono::system_clock::time_point startedAt; // from the folder's name
    std::chrono::system_clock::time_point lastWrite; // the newest file in it
    std::uint64_t bytes = 0;                         // every file in it

    friend bool operator==(const SessionListing&, const SessionListing&) = default;
};

// Limits for the sessions root as a whole; nothing means no limit of that kind.
struct SessionLimits
{
    std::optional<std::uint64_t> maxBytes;
    std::optional<std::chrono::seconds> maxAge; // by last write
};

// The sessions root (the caller passes $XDG_DATA_HOME/Quillgate/sessions) and the one folder
// per launch in it. A session folder is named after its start time in UTC, to the millisecond,
// with a random suffix ("20270103T105354.123Z-3f9a"), so names sort by start time and two
// launches in one millisecond still get two folders. Folders are 0700 and files 0600 whatever
// the umask: sessions hold cookies and tokens. Plain functions of the file system: any thread,
// though two threads applying limits to one root at once may each try the same removal.
namespace sessionFolder {

// Makes a new session folder under root (and root itself if need be) with an empty session
// database in it, ready for a writer.
Result<std::filesystem::path>
create(const std::filesystem::path& root,
       std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now());

// The start time encoded in a session folder's name, or nothing for another name.
std::optional<std::chrono::system_clock::time_point> startTime(const std::string& folderName);

// The session folders under root, oldest first. Other entries are left out; a missing root is
// an empty list.
Result<std::vector<SessionListing>> list(const std::filesystem::path& root);

// Removes whole sessions, oldest first, until the rest fit the limits: those last written
// longer than maxAge ago, then as many as it takes to bring the total under maxBytes. The live
// session (if given) is never removed and counts towards the total. Gives the folders removed;
// one that cannot be removed ends it with an error naming it.
Result<std::vector<std::filesystem::path>>
applyLimits(const std::filesystem::path& root,
            const SessionLimits& limits,
            const std::optional<std::filesystem::path>& live,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace sessionFolder
} // namespace qg
