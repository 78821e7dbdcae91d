#pragma once

#include "QuillgateCore/model/HTTPTransaction.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qg {

// The text a session search looks in for one transaction, in two parts: the URL and both heads
// (names and values), then the first bytes of each decoded text body. ASCII letters are
// lower-cased (so are queries): matching ignores their case and leaves other bytes as they are.
namespace searchText {

inline constexpr std::size_t kBodyPrefix = 4096;

struct Parts
{
    std::string heads;
    std::string bodies;
};

Parts of(const HTTPTransaction& t);

void lowerAscii(std::string& text);

} // namespace searchText
} // namespace qg
