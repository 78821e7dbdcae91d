#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/ProxyConfiguration.h"
#include "QuillgateCore/session/SessionFolder.h"

#include <QString>
#include <cstdint>

// The rules of the window's session settings (Setup's sessions card and Settings' setters):
// which values are allowed, what the automatic limit comes to, and the texts of sizes the user
// types. Pure functions; any thread.
namespace qg::sessionsettings {

// The automatic size limit of the sessions folder: this, or a tenth of the free space on its
// disk, whichever is smaller.
inline constexpr std::int64_t kAutomaticMaxBytes = std::int64_t{20} << 30; // 20 GB
// How much of each body may be kept: 4 GiB with the session on disk (its segments take any
// size), today's default in memory, where every kept byte is held by the store.
inline constexpr std::int64_t kMaxCapturedBodyBytesOnDisk = std::int64_t{4} << 30;
inline constexpr std::int64_t kMaxCapturedBodyBytesInMemory =
    ProxyConfiguration::kDefaultMaxCapturedBodyBytes;

std::int64_t maxCapturedBodyBytes(bool keepTrafficOnDisk) noexcept;

// The limits the sessions folder is held to with freeBytes free on its disk.
SessionLimits limits(const ProxyConfiguration& configuration, std::uint64_t freeBytes);

// The free space on the disk of folder (or of its nearest existing parent), or nothing when it
// cannot be told.
std::optional<std::uint64_t> freeBytes(const std::filesystem::path& folder);

// A size as the user types it: a number with a unit, in the window's binary units ("20 GB",
// "1.5 GB", "500 MB", "64 KB", "100 B"; no unit means MB). Fails with "Enter a size such as
// 20 GB or 500 MB." for anything else, and for nothing at all.
Result<std::int64_t> parseSize(const QString& text);
// The same number written back: whole units where it is one ("20 GB"), else two decimals.
QString sizeText(std::int64_t bytes);
// Whole days from 1 to 3650; fails with "Enter a number of days from 1 to 3650.".
Result<std::int64_t> parseDays(const QString& text);

// The setters' checks; the error is the text Setup shows.
Status checkSessionsMaxBytes(std::int64_t bytes);
Status checkSessionsMaxAgeDays(std::int64_t days);
Status checkMaxCapturedBodyBytes(std::int64_t bytes, bool keepTrafficOnDisk);

} // namespace qg::sessionsettings
