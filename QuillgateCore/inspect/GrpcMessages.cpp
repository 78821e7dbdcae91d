/*
 * Turns a captured gRPC body into messages and a status, and lays both out as text. decode makes
 * one pass: it takes the encoding first, because readPayload needs it, then steps from length
 * prefix to length prefix, and hands whole payloads on to ProtobufWire. What goes wrong on the way
 * is recorded in the Body (cut, problem, badPrefixOffset), and summary and render work from that
 * record alone. isGrpc is a separate check that decode does not make itself.
 */
#include "QuillgateCore/inspect/GrpcMessages.h"

#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/inspect/BodyDecoder.h"

#include <algorithm>
#include <array>
#include <memory>

namespace qg::GrpcMessages {

namespace {

constexpr std::size_t kPrefixSize = 5;
// A payload that is no protocol buffer is shown as hex, this much of it.
constexpr std::size_t kShownRawBytes = 256;
constexpr std::size_t kRawRowBytes = 16;

// Indexed by the numeric status code, so the order is the mapping: "NOT_FOUND" sits at index 5.
constexpr std::array<std::string_view, 17> kStatusNames = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

std::string lowerTrimmed(std::string_view value)
{
    return std::string(text::trimWhitespace(text::toLower(value)));
}

// gRPC percent-encodes grpc-message (every byte outside printable ASCII, and '%').
std::string percentDecoded(std::string_view value)
{
    constexpr auto hex = hexDigitValue;
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // An escape needs both its digits inside the value. "%4" at the end or "%zz" is no escape,
        // and its percent sign is copied as it stands.
        if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 &&
            hex(value[i + 2]) >= 0) {
            // "%41" gives 4 << 4 | 1 = 65, the letter A.
            out += static_cast<char>(hex(value[i + 1]) << 4 | hex(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    // Checked only after decoding, since one character may be spread over several escapes. Bytes
    // that are not UTF-8 are read as ISO 8859-1, so the result can be shown either way.
    return isValidUtf8(out) ? out : latin1ToUtf8(out);
}

// The whole stream inflated, or nothing: damaged, cut short, or larger than the bound. gzip
// and zlib headers are both taken (as the coding names them, peers are not always exact).
std::optional<std::string> inflated(std::string_view compressed)
{
    // The extra byte lets a message of exactly kMaxInflatedMessage bytes reach its stream end and
    // count as complete. With the bare limit, inflateUpTo could stop on the last byte before
    // seeing that end.
    auto whole = BodyDecoder::inflateUpTo(compressed, kMaxInflatedMessage + 1);
    if (!whole || !whole->complete || whole->data.size() > kMaxInflatedMessage)
        return std::nullopt;
    return std::string(whole->data.view());
}

void readPayload(Message& message, std::string_view sent, const std::string& encoding)
{
    // The payload starts as the bytes sent, so each early return below leaves it that way and only
    // has to give the reason.
    message.payload.assign(sent);
    if (!message.compressed)
        return;
    // Tested before the encoding, because a stream that lost its end cannot inflate completely.
    if (message.cut) {
        message.problem = "cut short: shown as sent";
        return;
    }
    if (encoding.empty() || encoding == "identity") {
        message.problem = "marked compressed, but no grpc-encoding names how: shown as sent";
        return;
    }
    if (encoding != "gzip" && encoding != "deflate") {
        message.problem = "compressed with " + encoding + ": shown as sent";
        return;
    }
    if (auto plain = inflated(sent)) {
        message.payload = std::move(*plain);
        message.inflated = true;
    } else {
        message.problem = "does not inflate as " + encoding + ": shown as sent";
    }
}

std::string byteCount(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

void appendRaw(std::string& out, std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t shown = std::min(bytes.size(), kShownRawBytes);
    // At most 16 rows of 16 bytes. A payload of 300 bytes ends with "… 44 bytes more".
    for (std::size_t row = 0; row < shown; row += kRawRowBytes) {
        for (std::size_t i = row; i < std::min(shown, row + kRawRowBytes); ++i) {
            if (i > row)
                out += ' ';
            // A char may be negative from 0x80 up, and shifting it would index outside kDigits. As
            // unsigned, 0xa7 gives "a7".
            const auto b = static_cast<unsigned char>(bytes[i]);
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        }
        out += '\n';
    }
    if (shown < bytes.size())
        out += "… " + byteCount(bytes.size() - shown) + " more\n";
}

std::string heading(const Message& message, std::size_t index)
{
    std::string out = "Message " + std::to_string(index + 1) + " · ";
    if (message.prefixCut)
        return out + "its length prefix is cut short";
    // A cut message is never inflated, so its heading compares the captured bytes with the stated
    // length.
    if (message.cut) {
        out += byteCount(message.sentLength) + " of " + std::to_string(message.statedLength) +
               " captured";
    } else if (message.inflated) {
        out +=
            byteCount(message.payload.size()) + ", inflated from " + byteCount(message.sentLength);
    } else {
        out += byteCount(message.payload.size());
        if (message.compressed)
            out += ", compressed";
    }
    if (message.problem)
        out += " (" + *message.problem + ")";
    return out;
}

} // namespace

bool isGrpc(const HeaderList& headers)
{
    const auto type = headers.first("Content-Type");
    if (!type)
        return false;
    // The parameters go first, as in "application/grpc; charset=utf-8". The match is then exact,
    // so other suffixes such as "+json" are not taken.
    const std::string media = lowerTrimmed(std::string_view(*type).substr(0, type->find(';')));
    return media == "application/grpc" || media == "application/grpc+proto";
}

Body decode(std::string_view body, const HeaderList& headers, const HeaderList& trailers)
{
    Body out;
    if (auto encoding = headers.first("grpc-encoding"))
        out.encoding = lowerTrimmed(*encoding);
    auto status = trailers.first("grpc-status");
    auto message = trailers.first("grpc-message");
    // The headers are asked only when the trailers hold neither field, so a status from one is
    // never paired with a message from the other.
    if (!status && !message) {
        status = headers.first("grpc-status");
        message = headers.first("grpc-message");
    }
    if (status)
        out.status = std::string(text::trimWhitespace(*status));
    if (message)
        out.statusMessage = percentDecoded(*message);

    std::size_t pos = 0;
    // Each turn either moves pos on by at least the five prefix bytes or leaves the loop, so a run
    // of zero-length messages also comes to an end.
    while (pos < body.size()) {
        const auto flag = static_cast<unsigned char>(body[pos]);
        // Without a valid flag the next length cannot be trusted, so there is no way to find a
        // later prefix. The messages already read stay.
        if (flag > 1) {
            out.badPrefixOffset = pos;
            break;
        }
        if (out.messages.size() == kMaxMessages) {
            // Counted by their prefixes only, as far as those read.
            while (pos + kPrefixSize <= body.size() && static_cast<unsigned char>(body[pos]) <= 1) {
                const auto* p = reinterpret_cast<const unsigned char*>(body.data() + pos + 1);
                // Widened to size_t before the shift, so a top byte of 0x80 or more does not run
                // into a sign bit.
                const std::size_t length = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 |
                                           std::size_t(p[2]) << 8 | std::size_t(p[3]);
                ++out.messagesNotRead;
                // The step is clamped to what is left. A length reaching past the body puts pos
                // exactly at its end, and the subtraction cannot wrap because the loop has checked
                // that a full prefix fits.
                pos += kPrefixSize + std::min(length, body.size() - pos - kPrefixSize);
            }
            // The count stops at a bad flag, at a prefix cut short, or at the exact end of the
            // body. Only the first two leave pos inside it.
            if (pos < body.size() && static_cast<unsigned char>(body[pos]) > 1)
                out.badPrefixOffset = pos;
            else if (pos < body.size())
                ++out.messagesNotRead; // a prefix cut short
            break;
        }
        Message m;
        m.offset = pos;
        m.compressed = flag == 1;
        // A prefix cut short by the capture limit is a message of unknown length.
        const std::string_view prefix = body.substr(pos + 1, 4);
        // Big-endian: the bytes 0, 0, 1, 2 give 1 << 8 | 2 = 258. The view holds fewer than four
        // bytes when the body ends inside the prefix.
        for (unsigned char b : prefix)
            m.statedLength = m.statedLength << 8 | b;
        // The partial sum is no length, so it is reset to zero. The message is still kept, so that
        // the listing shows that one had begun.
        if (prefix.size() < 4) {
            m.cut = m.prefixCut = true;
            m.statedLength = 0;
            out.messages.push_back(std::move(m));
            break;
        }
        pos += kPrefixSize;
        const std::size_t available = body.size() - pos;
        m.sentLength = std::min<std::size_t>(m.statedLength, available);
        // With 100 bytes stated and 60 left, sentLength is 60 and the message is cut. pos then
        // reaches the end of the body, which makes a cut message the last one.
        m.cut = m.sentLength < m.statedLength;
        readPayload(m, body.substr(pos, m.sentLength), out.encoding);
        pos += m.sentLength;
        // Parsed after readPayload, so the fields come from the inflated bytes. A cut payload is
        // not parsed, as it may end in the middle of a field.
        if (!m.cut)
            m.fields = ProtobufWire::parse(m.payload);
        out.messages.push_back(std::move(m));
    }
    return out;
}

std::string statusText(std::string_view status)
{
    std::string out(status);
    std::size_t code = 0;
    // Three digits at most keep the number small whatever the peer sent. Longer or non-numeric
    // values are returned as they came.
    const bool digits =
        !status.empty() && status.size() <= 3 &&
        std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        for (char c : status)
            code = code * 10 + static_cast<std::size_t>(c - '0');
        // "7" becomes "7 (PERMISSION_DENIED)", while "17" is past the table and stays bare.
        if (code < kStatusNames.size())
            out += " (" + std::string(kStatusNames[code]) + ")";
    }
    return out;
}

std::string summary(const Body& body)
{
    // Messages past the limit count too: 10,000 read and 5 skipped give "10005 messages".
    const std::size_t count = body.messages.size() + body.messagesNotRead;
    std::string out = std::to_string(count) + (count == 1 ? " message" : " messages");
    if (body.status) {
        out += " · grpc-status " + statusText(*body.status);
        if (body.statusMessage && !body.statusMessage->empty())
            out += ": " + *body.statusMessage;
    }
    return out;
}

std::string render(const Body& body)
{
    std::string out;
    if (body.status)
        out += "grpc-status: " + statusText(*body.status) + "\n";
    if (body.statusMessage && !body.statusMessage->empty())
        out += "grpc-message: " + *body.statusMessage + "\n";
    if (!out.empty())
        out += '\n';
    // When the very first byte is a bad flag, the note at the end explains the empty list instead.
    if (body.messages.empty() && !body.badPrefixOffset)
        out += "No messages\n";
    for (std::size_t i = 0; i < body.messages.size(); ++i) {
        // Checked between messages, so the text may pass the limit by the length of the last one
        // laid out, but no message is broken off here.
        if (out.size() >= kMaxRenderedText) {
            out += "… " + std::to_string(body.messages.size() - i) + " more messages not shown\n";
            break;
        }
        const Message& message = body.messages[i];
        if (i > 0)
            out += '\n';
        out += heading(message, i) + "\n";
        if (message.prefixCut)
            continue;
        // An empty payload may parse to an empty field list, so that case falls through to
        // "(empty)".
        if (message.fields && !message.fields->empty())
            out += ProtobufWire::format(*message.fields);
        else if (message.payload.empty())
            out += "(empty)\n";
        else {
            // A cut payload was never parsed, so nothing is claimed about what it is. Its heading
            // already says how much was captured.
            if (!message.cut)
                out += "Not a protocol buffer message:\n";
            appendRaw(out, message.payload);
        }
    }
    // These closing notes also follow when the loop stopped at the text limit, so lost framing is
    // still reported.
    if (body.messagesNotRead > 0)
        out += "\n… " + std::to_string(body.messagesNotRead) + " more messages not read\n";
    if (body.badPrefixOffset)
        out += "\nNo gRPC message prefix at offset " + std::to_string(*body.badPrefixOffset) +
               ": the rest is not read as messages\n";
    return out;
}

} // namespace qg::GrpcMessages
