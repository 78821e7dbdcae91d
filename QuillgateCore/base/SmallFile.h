#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qg {

// The whole content of the regular file at `path`, read only when it holds at most `limit`
// bytes: a state file, a certificate or a tool's settings, never something that could take
// the process's memory. Nothing when the file is missing, not a regular file (a folder, a
// device), larger than `limit` (also when it grows past it while being read) or unreadable.
// The size is checked on the opened file, so a file swapped in between cannot slip past it.
// Any thread.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::uintmax_t limit);

} // namespace qg
