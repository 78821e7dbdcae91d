/*
 * Turns raw request and response data into the strings a transaction's detail shows. Query text
 * passes from the splitter through percent decoding into name and value pairs, while bodies go
 * through the summary, the length cut or the hex row helpers. The hex functions have to agree on
 * one row width, so a caller passes the same rowBytes for counting rows and for formatting their
 * bytes. No state is kept between calls, and each result depends on the arguments alone.
 */
#include "Views/detail/DetailText.h"

#include "QuillgateCore/inspect/BodyDecoder.h"
#include "Views/common/DisplayText.h"

#include <QStringList>
#include <algorithm>
#include <charconv>

namespace qg {

QString paneText(Pane pane)
{
    // With no default case, compilers can warn when a new Pane lacks a text; the return after the
    // switch covers a value outside the enum.
    switch (pane) {
    case Pane::request:
        return QStringLiteral("Request");
    case Pane::response:
        return QStringLiteral("Response");
    case Pane::messages:
        return QStringLiteral("Messages");
    }
    return {};
}

namespace {

// Splits at every separator, dropping empty pieces; with maxPieces, the last piece keeps the
// rest of the text whole.
std::vector<std::string_view>
piecesOf(std::string_view text, char separator, std::size_t maxPieces = 0)
{
    // The pieces are views into the caller's text, so that text must outlive them.
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        // Only pieces already kept count towards the limit. Splitting "a=b=c" at '=' with a limit
        // of 2 keeps "a", then takes "b=c" whole, so a value may itself contain the separator.
        if (maxPieces && pieces.size() + 1 == maxPieces) {
            pieces.push_back(text);
            break;
        }
        const std::size_t at = text.find(separator);
        const std::string_view piece = text.substr(0, at);
        if (!piece.empty())
            pieces.push_back(piece);
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

QString asWritten(std::string_view part)
{
    return QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size()));
}

} // namespace

QString percentDecoded(std::string_view part)
{
    QByteArray bytes;
    // Decoding never lengthens the text, since three characters become one byte, so one
    // reservation is enough.
    bytes.reserve(static_cast<qsizetype>(part.size()));
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            bytes.append(part[i]);
            continue;
        }
        // Exactly two hex digits (from_chars takes no sign for an unsigned value).
        unsigned value = 0;
        const char* digits = part.data() + i + 1;
        // The length test comes first so that from_chars never reads past the part. "%4" fails it
        // (0 + 2 >= 2), and "%4g" fails the second test because parsing stops after one digit.
        if (i + 2 >= part.size() ||
            std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2)
            return asWritten(part);
        bytes.append(static_cast<char>(value));
        i += 2;
    }
    // Escapes that spell bytes which are not UTF-8 are as invalid as a broken escape.
    if (!bytes.isValidUtf8())
        return asWritten(part);
    // Conversion waits until all bytes are collected, because one character may span several
    // escapes: "%C3%A9" gives two bytes that form a single "é".
    return QString::fromUtf8(bytes);
}

KeyValuePairs queryItems(std::string_view path)
{
    KeyValuePairs items;
    // Only the first '?' after the path divides it: "/p?a=1?b" gives "/p" and "a=1?b". Without a
    // query, as in "/p" or "/p?", there is one half and the result is empty.
    const std::vector<std::string_view> halves = piecesOf(path, '?', 2);
    if (halves.size() < 2)
        return items;
    for (std::string_view item : piecesOf(halves[1], '&')) {
        // Splitting happens before decoding, so an escaped "%26" or "%3D" ends up inside a name or
        // value and does not act as a separator. An item without '=' gets an empty value.
        const std::vector<std::string_view> parts = piecesOf(item, '=', 2);
        QString name = parts.size() > 0 ? percentDecoded(parts[0]) : QString();
        QString value = parts.size() > 1 ? percentDecoded(parts[1]) : QString();
        items.emplace_back(std::move(name), std::move(value));
    }
    return items;
}

QString bodySummary(std::int64_t decodedSize,
                    const std::optional<std::string>& contentType,
                    bool wasCompressed,
                    bool truncated)
{
    QStringList parts{ByteText::format(decodedSize)};
    if (contentType) {
        const std::string_view type(*contentType);
        // Parameters are dropped: "text/html; charset=utf-8" is shown as "text/html". With no
        // semicolon, find() returns npos and substr() keeps the whole type.
        const std::string_view media = type.substr(0, type.find(';'));
        parts << QString::fromUtf8(media.data(), static_cast<qsizetype>(media.size()));
    }
    if (wasCompressed)
        parts << QStringLiteral("decompressed");
    if (truncated)
        parts << QStringLiteral("truncated for display");
    return parts.join(QStringLiteral(" · "));
}

QString bodySummary(const DecodedBody& body, bool truncated)
{
    return bodySummary(static_cast<std::int64_t>(body.data.size()),
                       body.contentType,
                       body.wasCompressed,
                       truncated);
}

QString shownBodyText(std::string_view utf8)
{
    // Count scalars by their lead bytes; the cut falls on the lead byte of the first scalar
    // past the limit, so no sequence is split.
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character already counted.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
            continue;
        // Reached only when another character follows the limit, so a text of exactly
        // kMaxShownCharacters is returned without the truncation line.
        if (scalars == kMaxShownCharacters) {
            QString cut = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(i));
            cut += QString::fromUtf8(kTruncationLine.data(),
                                     static_cast<qsizetype>(kTruncationLine.size()));
            return cut;
        }
        ++scalars;
    }
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::size_t hexRowCount(std::size_t size, std::size_t rowBytes)
{
    // Rounds up: 17 bytes in rows of 16 give 32 / 16 = 2 rows, and an empty body gives none.
    // rowBytes must not be zero.
    return (size + rowBytes - 1) / rowBytes;
}

QString hexOffsetText(std::size_t offset, std::size_t bodySize)
{
    int digits = 8;
    // The width comes from the last offset, not the size: a body of exactly 4 GiB ends at ffffffff
    // and keeps eight digits, while one byte more needs nine.
    for (std::size_t last = bodySize > 0 ? bodySize - 1 : 0; (last >> (4 * digits)) != 0;)
        ++digits;
    return QString::number(static_cast<qulonglong>(offset), 16)
        .rightJustified(digits, QLatin1Char('0'));
}

QString hexBytesText(std::string_view bytes, std::size_t rowBytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    // Zero would make the unsigned width below wrap around.
    if (rowBytes == 0)
        return {};
    // "xx " per byte, one more space after every eighth, no trailing space.
    QString text(qsizetype(rowBytes * 3 - 1 + (rowBytes - 1) / 8), QLatin1Char(' '));
    for (std::size_t i = 0; i < rowBytes && i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Three columns per byte plus one for each full group of eight before it: byte 8 starts at
        // 24 + 1 = 25. A row of 16 is 48 columns wide, and its last byte fills columns 46 and 47.
        const qsizetype at = qsizetype(i * 3 + i / 8);
        text[at] = QLatin1Char(kDigits[byte >> 4]);
        text[at + 1] = QLatin1Char(kDigits[byte & 0xf]);
    }
    return text;
}

QString hexAsciiText(std::string_view bytes)
{
    QString text;
    text.reserve(qsizetype(bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += byte >= 0x20 && byte < 0x7f ? QLatin1Char(char(byte)) : QLatin1Char('.');
    }
    return text;
}

QString timeOfDayText(const QDateTime& time, const QLocale& locale)
{
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // The short style of most locales stops at minutes; the standard style shows seconds too,
    // which is what tells requests of the same minute apart.
    if (!format.contains(QLatin1Char('s'))) {
        // Seconds go right after the minutes, so a day period stays at the end: "h:mm AP" becomes
        // "h:mm:ss AP". A format without "mm" is used unchanged.
        const qsizetype minutes = format.lastIndexOf(QLatin1String("mm"));
        if (minutes >= 0)
            format.insert(minutes + 2, QLatin1String(":ss"));
    }
    return locale.toString(time.time(), format);
}

} // namespace qg
