#pragma once

#include "QuillgateCore/base/Result.h"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace qg {

// Writes `content` to a new file next to `path`, forces it to disk, renames it over `path` and
// forces the folder to disk, so readers (and a crash) see the old file or the whole new one,
// never a torn one, and a success is not undone by a crash. The
// temporary file has `mode` from its creation on, before the first byte is written; with
// `exactMode` it is set to exactly that mode whatever the umask (a private key must end up
// owner read-write only). The error names the file and the system's reason. Any thread.
enum class WriteFailureText {
    steps,   // names the step that failed: "Could not create <temporary file>: …", "Could not
             // replace <path>: …"
    asWrite, // "Could not write <path>: …" whatever the step: only what the user asked for
    pathAndReason, // "<path>: …": for a caller that puts the failure in words of its own
};
Status writeFileAtomically(const std::filesystem::path& path,
                           std::string_view content,
                           mode_t mode = 0644,
                           bool exactMode = false,
                           WriteFailureText wording = WriteFailureText::steps);

// Writes all of `data` to `fd`, going on after short writes and interruptions. False once the
// descriptor has failed for good, with errno telling why. Any thread.
bool writeAll(int fd, std::string_view data);

} // namespace qg
