#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qg {

struct DecodedBody;

// The rules of the transaction detail that need no widget: query items, the body summary, the
// cut of long texts and the start time. Pure; any thread.

// The two sides of a transaction the detail pane shows, in the order of its control.
enum class Pane {
    request,
    response,
    messages, // a WebSocket's, third in the control of a WebSocket transaction only
};
inline constexpr std::array<Pane, 2> kAllPanes{Pane::request, Pane::response};
// "Request" / "Response" / "Messages".
QString paneText(Pane pane);

using KeyValuePairs = std::vector<std::pair<QString, QString>>;

// The name and value pairs of the query of an origin-form path, in order, duplicates kept.
// Percent escapes are decoded per part; a part with an invalid escape is kept as written, and
// a plus sign stays a plus sign.
KeyValuePairs queryItems(std::string_view path);

// A part of a query with its percent escapes replaced, or the part itself when an escape is
// invalid (a lone "%", a non-hex digit, or bytes that are not UTF-8).
QString percentDecoded(std::string_view part);

// "{size} · {media type} · decompressed · truncated for display", the optional parts only
// when they apply. decodedSize is the length after decompression.
QString bodySummary(std::int64_t decodedSize,
                    const std::optional<std::string>& contentType,
                    bool wasCompressed,
                    bool truncated);
QString bodySummary(const DecodedBody& body, bool truncated);

// The most characters (Unicode scalars) a body text shows; the rest is cut.
inline constexpr std::size_t kMaxShownCharacters = 1'000'000;
inline constexpr std::string_view kTruncationLine = "\n… (truncated)";
// UTF-8 text as shown: its first kMaxShownCharacters characters followed by the truncation
// line when it is longer. Cut before converting, so a large body is never converted whole.
QString shownBodyText(std::string_view utf8);

// The hex view of a binary body: rows of kHexRowBytes bytes, or kHexNarrowRowBytes where the
// pane is too narrow for them; each row made only when shown.
inline constexpr std::size_t kHexRowBytes = 16;
inline constexpr std::size_t kHexNarrowRowBytes = 8;
// Rows for a body of that size.
std::size_t hexRowCount(std::size_t size, std::size_t rowBytes = kHexRowBytes);
// The offset of a row: eight lowercase hex digits, more for a body past 4 GiB, so every row of
// one body has the same width.
QString hexOffsetText(std::size_t offset, std::size_t bodySize);
// Up to rowBytes bytes as two-digit lowercase hex, a space between bytes and two after every
// eighth; a short last row is padded to the full width, so the ASCII column stays aligned.
QString hexBytesText(std::string_view bytes, std::size_t rowBytes = kHexRowBytes);
// The same bytes as text: printable ASCII as it is, every other byte as a dot.
QString hexAsciiText(std::string_view bytes);

// The time of day of a start time in the locale's standard style (with seconds), no date.
QString timeOfDayText(const QDateTime& time, const QLocale& locale = QLocale());

} // namespace qg
