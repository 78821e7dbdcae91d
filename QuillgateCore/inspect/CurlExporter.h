#pragma once

#include "QuillgateCore/model/Models.h"

#include <string>
#include <string_view>

// A captured request as a curl command line that replays it from a POSIX shell: one piece per
// line, joined by " \" continuations, no trailing line feed. Pure; any thread.
namespace qg::CurlExporter {

std::string command(const CapturedRequest& request);

// `value` between single quotes, each single quote in it written as '\''.
std::string shellQuoted(std::string_view value);

} // namespace qg::CurlExporter
