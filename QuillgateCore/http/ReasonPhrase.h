#pragma once

#include <cstdint>
#include <string_view>

namespace qg {

// The standard reason phrase of the status codes the HTTP codec knows (the registry's
// phrases, with the codec's own wording for 413, 418, 422 and 510); empty for every other
// code. Pure; callable from any thread.
std::string_view reasonPhrase(std::int64_t statusCode) noexcept;

} // namespace qg
