#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

// Protocol buffer messages read without their schema: the wire format names only field
// numbers and wire types, so what a length-delimited field holds is a guess made from its
// bytes (a nested message when they parse as one, a string when they are printable UTF-8,
// packed varints when that reading is unambiguous, else bytes). Pure functions, any thread.
namespace ProtobufWire {

enum class WireType : std::uint8_t {
    varint = 0,
    fixed64 = 1,
    lengthDelimited = 2,
    startGroup = 3,
    endGroup = 4,
    fixed32 = 5,
};

// How a length-delimited field (or a group) is shown.
enum class Reading : std::uint8_t {
    number,        // varint, fixed64, fixed32: `value`
    text,          // `bytes` is printable UTF-8
    message,       // `fields` holds what `bytes` parsed to
    packedVarints, // `packed` holds what `bytes` parsed to
    bytes,         // nothing better fits
    group,         // a start group up to its end group: `fields`
};

struct Field
{
    std::uint32_t number = 0;
    WireType wire = WireType::varint;
    Reading reading = Reading::number;
    std::uint64_t value = 0;           // number
    std::string bytes;                 // text, packedVarints, bytes: the payload
    std::vector<Field> fields;         // message, group
    std::vector<std::uint64_t> packed; // packedVarints

    friend bool operator==(const Field&, const Field&) = default;
};

// What bounds the work on hostile input: a payload is read as a nested message only this deep
// (deeper ones stay bytes), and a parse gives up once it has read this many fields, counting
// those inside readings tried and dropped. Each byte is then read at most maxDepth times.
struct Limits
{
    int maxDepth = 32;
    std::size_t maxFields = 100'000;
};

// The fields of a whole message, or nothing when the bytes are not one (a bad tag, a field
// number 0 or beyond 2^29-1, a length past the end, an unmatched group end, a varint longer
// than ten bytes, the field budget spent). An empty input is a message without fields.
std::optional<std::vector<Field>> parse(std::string_view bytes, const Limits& limits = {});

// The fields laid out one per line, nested messages and groups in braces indented by two
// spaces: `1: 150`, `2: "text"`, `3 {`, `4: bytes (2) 0a ff`, `5: packed [1, 2, 3]`,
// `6: 4609434218613702656 (fixed64, double 1.5)`. Byte runs are cut after kShownBytes.
std::string format(const std::vector<Field>& fields, int indent = 0);

constexpr std::size_t kShownBytes = 64;

} // namespace ProtobufWire

} // namespace qg
