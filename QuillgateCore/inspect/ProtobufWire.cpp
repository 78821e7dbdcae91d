/*
 * Turns wire bytes into a tree of fields and prints that tree as indented text. parse starts one
 * Parser on the whole input; its fields method reads tag after tag and calls itself for groups,
 * while length-delimited payloads go to read, which tries text, a nested message through fields
 * again, then packed varints, and settles for bytes. These calls share one step counter, and a
 * dropped reading does not give its steps back. A failed nested reading only changes how its
 * payload is kept, whereas a failed group fails the call around it. format needs only the finished
 * tree.
 */
#include "QuillgateCore/inspect/ProtobufWire.h"

#include "QuillgateCore/base/TextEncoding.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qg::ProtobufWire {

namespace {

// A tag has at most 32 bits and the wire type takes the low three, which leaves 29 for the number.
constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;
// At seven bits a byte, nine bytes carry 63 bits, so a 64-bit value can need a tenth.
constexpr int kMaxVarintBytes = 10;
// Packed repeated fields of ints, enums and bools: their elements fit 32 bits. Wider or
// negative values (ten-byte varints) make too many arbitrary byte runs read as "packed".
constexpr int kMaxPackedElementBytes = 5;
// Fewer elements than this are as likely an arbitrary byte string (00 ff 10 reads as [0, 2175]).
constexpr std::size_t kMinPackedElements = 3;

// The lowest seven bits come first: 96 01 gives 0x16 + (1 << 7) = 150. On failure out and length
// stay untouched but pos may have moved, so callers must give up rather than read on from it.
bool readVarint(std::string_view in, std::size_t& pos, std::uint64_t& out, int* length = nullptr)
{
    std::uint64_t value = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
        if (pos >= in.size())
            return false;
        const auto byte = static_cast<unsigned char>(in[pos++]);
        // The tenth byte holds the top bit of 64 only.
        if (i == kMaxVarintBytes - 1 && byte > 1)
            return false;
        value |= std::uint64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            out = value;
            if (length)
                *length = i + 1;
            return true;
        }
    }
    return false;
}

// Works from the last byte to the first, so the result does not depend on the host's byte order:
// 00 00 c0 3f gives 0x3fc00000. More than eight bytes would push the high ones out of value.
std::uint64_t littleEndian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Control characters can be looked for byte by byte because every byte of a multi-byte UTF-8
// character is 0x80 or above.
bool isPrintableUtf8(std::string_view bytes)
{
    for (unsigned char b : bytes)
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f)
            return false;
    return isValidUtf8(bytes);
}

// At least kMinPackedElements canonical varints of at most kMaxPackedElementBytes each, ending on a
// boundary.
std::optional<std::vector<std::uint64_t>> packedVarints(std::string_view bytes)
{
    std::vector<std::uint64_t> values;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::uint64_t value = 0;
        int length = 0;
        if (!readVarint(bytes, pos, value, &length) || length > kMaxPackedElementBytes)
            return std::nullopt;
        // A redundant last byte of zero: no encoder writes it.
        if (length > 1 && bytes[pos - 1] == 0)
            return std::nullopt;
        values.push_back(value);
    }
    if (values.size() < kMinPackedElements)
        return std::nullopt;
    return values;
}

// One instance serves one parse: steps_ only grows, so a second parse would start with part of the
// budget spent. The limits are held by reference and must outlive the parser.
class Parser
{
  public:
    explicit Parser(const Limits& limits) : limits_(limits) {}

    // The fields from pos to the end of in, or to the end group of `group` (0: none).
    std::optional<std::vector<Field>>
    fields(std::string_view in, std::size_t& pos, int depth, std::uint32_t group)
    {
        std::vector<Field> out;
        while (pos < in.size()) {
            // Every field read counts, also inside a reading tried and given up, so the budget
            // bounds the work, not only the result.
            if (++steps_ > limits_.maxFields)
                return std::nullopt;
            std::uint64_t key = 0;
            if (!readVarint(in, pos, key) || key > 0xffffffffu)
                return std::nullopt;
            // Tag 0x08 splits into field number 1 and wire type 0.
            const auto number = static_cast<std::uint32_t>(key >> 3);
            if (number == 0 || number > kMaxFieldNumber)
                return std::nullopt;
            Field field;
            field.number = number;
            field.wire = static_cast<WireType>(key & 7);
            switch (field.wire) {
            case WireType::varint:
                if (!readVarint(in, pos, field.value))
                    return std::nullopt;
                break;
            case WireType::fixed64:
            case WireType::fixed32: {
                const std::size_t size = field.wire == WireType::fixed64 ? 8 : 4;
                if (in.size() - pos < size)
                    return std::nullopt;
                field.value = littleEndian(in.substr(pos, size));
                pos += size;
                break;
            }
            case WireType::lengthDelimited: {
                // pos never passes in.size(), so the subtraction below cannot wrap, whereas adding
                // a huge length to pos could.
                std::uint64_t length = 0;
                if (!readVarint(in, pos, length) || length > in.size() - pos)
                    return std::nullopt;
                const std::string_view payload = in.substr(pos, static_cast<std::size_t>(length));
                pos += static_cast<std::size_t>(length);
                read(field, payload, depth);
                break;
            }
            case WireType::startGroup: {
                // A group carries no length to skip it by, so one nested too deep fails the call,
                // while a payload that deep can stay bytes.
                if (depth + 1 > limits_.maxDepth)
                    return std::nullopt;
                // The inner call reads the same input and moves the same pos, which on success
                // stands just after the matching end tag.
                auto inner = fields(in, pos, depth + 1, number);
                if (!inner)
                    return std::nullopt;
                field.reading = Reading::group;
                field.fields = std::move(*inner);
                break;
            }
            case WireType::endGroup:
                // group is 0 outside a group and number 0 was refused above, so a stray end tag
                // cannot match.
                if (number != group)
                    return std::nullopt;
                return out;
            default:
                return std::nullopt; // wire types 6 and 7 do not exist
            }
            out.push_back(std::move(field));
        }
        if (group != 0)
            return std::nullopt; // the group never ended
        return out;
    }

  private:
    // Only what is shown as bytes is copied: a nested message is read from the input itself,
    // so nesting does not multiply the memory a body takes (each level would hold a copy of
    // nearly all of it).
    void read(Field& field, std::string_view payload, int depth)
    {
        // Text wins over a message: 28 41 would also parse as field 5 with value 65, but is kept
        // as "(A".
        if (isPrintableUtf8(payload)) {
            field.reading = Reading::text;
            field.bytes.assign(payload);
            return;
        }
        if (depth + 1 <= limits_.maxDepth) {
            // A fresh pos and group 0 make this reading cover the whole payload or fail. An empty
            // result is refused because zero bytes parse as a message without fields.
            std::size_t pos = 0;
            if (auto inner = fields(payload, pos, depth + 1, 0); inner && !inner->empty()) {
                field.reading = Reading::message;
                field.fields = std::move(*inner);
                return;
            }
        }
        // Both readings left keep the raw payload, so it is stored before the packed attempt.
        field.bytes.assign(payload);
        if (auto packed = packedVarints(payload)) {
            field.reading = Reading::packedVarints;
            field.packed = std::move(*packed);
            return;
        }
        field.reading = Reading::bytes;
    }

    const Limits& limits_;
    std::size_t steps_ = 0;
};

// Besides the quote and the backslash, this escapes the three control characters that
// isPrintableUtf8 lets through, so text found by parse puts no raw line feed into the layout.
void appendQuoted(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    out += '"';
}

void appendHex(std::string& out, std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t shown = std::min(bytes.size(), kShownBytes);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i)
            out += ' ';
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    // The caller has already printed the full size, so the reader can tell how much the cut hides.
    if (shown < bytes.size())
        out += " …";
}

// For 1.5, one digit gives "2", which reads back as another value; two digits give "1.5" and end
// the search. A NaN equals nothing, itself included, so it runs through the whole loop and returns
// the text in buffer.
std::string shortest(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // The shortest form that reads back as the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        char candidate[64];
        std::snprintf(candidate, sizeof candidate, "%.*g", precision, value);
        double back = 0;
        if (std::sscanf(candidate, "%lf", &back) == 1 && back == value)
            return candidate;
    }
    return buffer;
}

void appendNumber(std::string& out, const Field& field)
{
    out += std::to_string(field.value);
    switch (field.wire) {
    case WireType::varint:
        // A negative int64 is sent as its two's complement, so ten bytes holding 2^64 - 1 print as
        // 18446744073709551615 (-1 as int64).
        if (field.value > std::uint64_t(INT64_MAX))
            out += " (" + std::to_string(static_cast<std::int64_t>(field.value)) + " as int64)";
        break;
    case WireType::fixed32: {
        // A fixed32 value was built from four bytes, so the narrowing drops only zero bits;
        // 0x3fc00000 becomes 1.5.
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(field.value));
        out += " (fixed32, float " + shortest(f) + ")";
        break;
    }
    case WireType::fixed64: {
        const double d = std::bit_cast<double>(field.value);
        out += " (fixed64, double " + shortest(d) + ")";
        break;
    }
    default:
        break;
    }
}

// Recurses once per nesting level, so maxDepth also bounds this recursion for a tree from parse.
// indent counts steps of two spaces and must not be negative, since the cast would turn it into a
// huge size.
void formatInto(std::string& out, const std::vector<Field>& fields, int indent)
{
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    for (const Field& field : fields) {
        out += pad;
        out += std::to_string(field.number);
        switch (field.reading) {
        case Reading::number:
            out += ": ";
            appendNumber(out, field);
            break;
        case Reading::text:
            out += ": ";
            appendQuoted(out, field.bytes);
            break;
        case Reading::message:
        case Reading::group:
            out += field.reading == Reading::group ? " group {\n" : " {\n";
            formatInto(out, field.fields, indent + 1);
            // What was written last ended in a line feed, even for an empty group, so the closing
            // brace needs its own padding.
            out += pad;
            out += '}';
            break;
        case Reading::packedVarints: {
            out += ": packed [";
            for (std::size_t i = 0; i < field.packed.size(); ++i) {
                if (i)
                    out += ", ";
                out += std::to_string(field.packed[i]);
            }
            out += ']';
            break;
        }
        case Reading::bytes:
            out += ": bytes (" + std::to_string(field.bytes.size()) + ") ";
            appendHex(out, field.bytes);
            break;
        }
        out += '\n';
    }
}

} // namespace

std::optional<std::vector<Field>> parse(std::string_view bytes, const Limits& limits)
{
    Parser parser(limits);
    std::size_t pos = 0;
    // With group 0 no end tag can return early, so a result means the whole input was read.
    return parser.fields(bytes, pos, 0, 0);
}

std::string format(const std::vector<Field>& fields, int indent)
{
    std::string out;
    formatInto(out, fields, indent);
    return out;
}

} // namespace qg::ProtobufWire
