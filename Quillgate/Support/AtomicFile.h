#pragma once

#include "QuillgateCore/base/Result.h"

#include <string>
#include <string_view>

namespace qg {

// Writes a sibling file, flushes it and renames it over path, so that readers see the old
// content or the new one, never a part. The file ends up readable by everyone (mode 0644): it
// holds certificates and settings, nothing secret. Any thread.
Status writeFileAtomically(const std::string& path, std::string_view data);

} // namespace qg
