#pragma once

#include "QuillgateCore/model/HTTPTransaction.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qg {

// The text a session search looks in for one transaction, in parts: the URL and both heads
// (names and values), the first bytes of each decoded text body, and for a deep search the
// rest of each body's first 64 KB. ASCII letters are lower-cased (so are queries): matching
// ignores their case and leaves other bytes as they are. The memory-only store's filter reads
// the same texts, so both stores give the same answer.
namespace searchText {

inline constexpr std::size_t kBodyPrefix = 4096;
inline constexpr std::size_t kDeepBodyPrefix = 64 * 1024;
// The deep part of a body starts this far before kBodyPrefix, so a word of up to this many
// bytes that straddles the 4 KB line is found by a deep search.
inline constexpr std::size_t kDeepOverlap = 256;

struct Parts
{
    std::string heads;
    std::string bodies;
    // Bytes kBodyPrefix - kDeepOverlap to kDeepBodyPrefix of each body longer than kBodyPrefix.
    std::string deepBodies;
};

// deep: fill deepBodies as well (the writer's option; it costs inflating and compressing up to
// 64 KB per body).
Parts of(const HTTPTransaction& t, bool deep = true);

// The first `limit` bytes of the request's and the response's decoded text bodies, each
// followed by a line break, lower-cased: what `bodies` holds for limit kBodyPrefix.
std::string bodies(const HTTPTransaction& t, std::size_t limit);

// Whether a lower-cased word occurs in one of the header lines ("name: value") of a heads text
// as of() writes it, not in its request or status line.
bool inHeaderLine(std::string_view headsText, std::string_view word);
// The same over a transaction's headers, without building the text.
bool inHeaderLine(const HTTPTransaction& t, std::string_view word);

// Whether the bytes are text a person could search: no control bytes but tab, line breaks,
// form feed and escape. A body labelled JSON that holds random bytes (an upload mislabelled, a
// protobuf) is not, and scanning it only made body searches slow.
bool looksLikeText(std::string_view bytes);

void lowerAscii(std::string& text);

// The first position at or after `from` where `needle` occurs in `text`, or npos. Filters on
// the needle's first and last bytes 16 positions at a time and compares only where both agree:
// several GB/s on text, where memmem's per-call set-up cost more than the scan for the short
// texts of one row.
std::size_t find(std::string_view text, std::string_view needle, std::size_t from = 0);

} // namespace searchText
} // namespace qg
