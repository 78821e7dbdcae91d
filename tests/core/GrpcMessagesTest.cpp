/*
 * Feeds hand-built byte strings to a protocol buffer reader that works without a schema and to a
 * gRPC body decoder, then compares the parsed fields and the rendered text with what is expected.
 * The small encoder functions at the top stack on one another: varint makes keys and lengths, key
 * and varint make fields, and framed puts the five-byte gRPC prefix before a payload. The protobuf
 * tests go through parse and format; the gRPC tests go through decode, which takes body, headers
 * and trailers, then render and summary. The last test takes its bodies from a Python script
 * instead, so that the encoder here is not the only source of input, and is skipped when the
 * script gives no output.
 */
#include "QuillgateCore/inspect/GrpcMessages.h"

#include "Deflate.h"
#include "QuillgateCore/base/TextEncoding.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qg::HeaderList;
using qg::ProtobufWire::Field;
using qg::ProtobufWire::Reading;
using qg::ProtobufWire::WireType;
namespace wire = qg::ProtobufWire;
namespace grpc = qg::GrpcMessages;

// ---- A small encoder, so that fixtures read as what they hold --------------------------------

std::string varint(std::uint64_t v)
{
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 leaves
    // 0x2c, sent as 0xac, then 0x02. Testing the value after the byte is taken, not before, is
    // what makes zero come out as one 0x00 byte instead of nothing.
    std::string out;
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        if (v)
            b |= 0x80;
        out += static_cast<char>(b);
    } while (v);
    return out;
}

std::string key(std::uint32_t number, int wireType)
{
    // The number is widened before the shift so that the out-of-range fixture works: 2^29 shifted
    // by 3 is 2^32, which 32 bits would wrap to field number 0. Field 1 with wire type 0 gives
    // 0x08.
    return varint(std::uint64_t(number) << 3 | static_cast<unsigned>(wireType));
}

// Wire type 0. A negative value has to be passed as its 64-bit two's complement, since the
// parameter is unsigned.
std::string num(std::uint32_t number, std::uint64_t v)
{
    return key(number, 0) + varint(v);
}

// Wire type 2. The payload can be text or the output of these same functions, which is how nested
// messages are built: len(7, num(1, 1)) gives 3a 02 08 01.
std::string len(std::uint32_t number, const std::string& payload)
{
    return key(number, 2) + varint(payload.size()) + payload;
}

// The flag only marks the message as compressed; the payload is written as given, so a caller that
// sets it passes bytes it has already deflated, and can also set it wrongly on purpose.
std::string framed(const std::string& payload, bool compressed = false)
{
    std::string out(1, compressed ? '\1' : '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    // The length is big-endian, unlike the little-endian fixed-width fields inside the payload: 9
    // bytes give 00 00 00 09.
    for (int shift : {24, 16, 8, 0})
        out += static_cast<char>((n >> shift) & 0xff);
    return out + payload;
}

HeaderList grpcHeaders(std::string encoding = {})
{
    // An empty encoding leaves the grpc-encoding header out altogether, which is the case of a
    // message marked compressed without a named coding.
    HeaderList headers{{"content-type", "application/grpc"}};
    if (!encoding.empty())
        headers.push_back({"grpc-encoding", std::move(encoding)});
    return headers;
}

// ---- Protocol buffers without a schema ---------------------------------------------------------

TEST(ProtobufWire, ReadsEachWireTypeAndGuessesWhatLengthDelimitedFieldsHold)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string formatted;
    };
    // The size is passed because the bytes contain zeros, at which a plain literal would end. Both
    // values are little-endian: 1.5 is 0x3ff8000000000000, shown as 4609434218613702656, and as a
    // float 0x3fc00000, shown as 1069547520.
    const std::string fixed64 = std::string("\x00\x00\x00\x00\x00\x00\xf8\x3f", 8); // 1.5
    const std::string fixed32 = std::string("\x00\x00\xc0\x3f", 4);                 // 1.5f
    // Without a schema a length-delimited payload is ambiguous, so these cases pin down which
    // reading wins. For instance 08 01 02 78 reads as a message rather than as packed numbers, and
    // a run of varints needs more than two entries before it is shown as packed. In the first case
    // 0x96 gives 22 and 0x01 gives 128, together 150.
    const std::vector<Case> cases = {
        {"the varint of the encoding guide", "\x08\x96\x01", "1: 150\n"},
        {"a negative int32 is a ten-byte varint",
         num(2, ~std::uint64_t(0)),
         "2: 18446744073709551615 (-1 as int64)\n"},
        {"fixed64 with its double",
         key(3, 1) + fixed64,
         "3: 4609434218613702656 (fixed64, double 1.5)\n"},
        {"fixed32 with its float", key(4, 5) + fixed32, "4: 1069547520 (fixed32, float 1.5)\n"},
        {"printable UTF-8 is a string, quoted and escaped",
         len(5, "h\xc3\xa9 \"q\"\n"),
         "5: \"h\xc3\xa9 \\\"q\\\"\\n\"\n"},
        {"an empty payload reads as an empty string", len(6, ""), "6: \"\"\n"},
        {"bytes that parse are a nested message",
         len(7, num(1, 1) + len(2, "x")),
         "7 {\n  1: 1\n  2: \"x\"\n}\n"},
        {"nested twice",
         len(1, len(1, num(3, 7) + key(3, 2) + "\x01\xff")),
         "1 {\n  1 {\n    3: 7\n    3: bytes (1) ff\n  }\n}\n"},
        // 0x01 0x02 0xac 0x02 is no message (field 0) and no text: three canonical varints.
        {"packed varints", len(8, "\x01\x02\xac\x02"), "8: packed [1, 2, 300]\n"},
        // One or two varints are as likely arbitrary bytes (00 ff 10 reads as [0, 2175]): left
        // as bytes.
        {"one varint is not clearly packed", len(8, "\x01"), "8: bytes (1) 01\n"},
        {"two varints are not clearly packed",
         len(8, std::string("\x00\xff\x10", 3)),
         "8: bytes (3) 00 ff 10\n"},
        // A multi-byte varint ending in a zero byte is something no encoder writes.
        {"a redundant zero byte is not packed",
         len(8, std::string("\x01\x02\x81\x00", 4)),
         "8: bytes (4) 01 02 81 00\n"},
        {"bytes that are nothing else",
         len(9, std::string("\x00\xff\xfe", 3)),
         "9: bytes (3) 00 ff fe\n"},
        {"a group up to its end",
         key(10, 3) + num(1, 5) + key(10, 4) + num(2, 1),
         "10 group {\n  1: 5\n}\n2: 1\n"},
        {"the largest field number", num((1u << 29) - 1, 0), "536870911: 0\n"},
        {"no bytes is a message without fields", "", ""},
    };
    for (const Case& c : cases) {
        const auto fields = wire::parse(c.bytes);
        // Ends the whole test on failure, since the next line dereferences the optional.
        ASSERT_TRUE(fields.has_value()) << c.what;
        EXPECT_EQ(wire::format(*fields), c.formatted) << c.what;
    }
}

TEST(ProtobufWire, LongBytesAreCutForDisplayWithTheirSize)
{
    const std::string payload(200, '\xee');
    const auto fields = wire::parse(len(1, payload));
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->size(), 1u);
    EXPECT_EQ((*fields)[0].reading, Reading::bytes);
    EXPECT_EQ((*fields)[0].bytes, payload); // the field keeps all of it
    const std::string text = wire::format(*fields);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check; 200 is the full size, not the number of bytes shown.
    EXPECT_EQ(text.rfind("1: bytes (200) ee ee", 0), 0u) << text;
    EXPECT_NE(text.find("ee …\n"), std::string::npos) << text;
    // Each shown byte takes three characters, two hex digits and a space; the 40 leaves room for
    // the field number, the size and the ellipsis.
    EXPECT_LT(text.size(), 3 * wire::kShownBytes + 40);
}

TEST(ProtobufWire, MalformedInputIsNoMessage)
{
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // Ten varint bytes carry 9 × 7 = 63 bits plus one, so the tenth byte can be only 0 or 1 and an
    // eleventh cannot exist. The huge length is 2^63 - 1: added to the current position it could
    // overflow, so it tests that the length is held against what remains. The group cases need an
    // end key with the same number as the start.
    const std::vector<Case> cases = {
        {"a varint cut short", "\x08\x96"},
        {"a key cut short", "\x80"},
        {"an eleven-byte varint", "\x08" + std::string(10, '\xff') + "\x01"},
        {"a tenth varint byte above 1", "\x08" + std::string(9, '\xff') + "\x02"},
        {"field number 0", std::string("\x00\x01", 2)},
        {"a field number past 2^29-1", num(1u << 29, 1)},
        {"wire type 6", key(1, 6)},
        {"wire type 7", key(1, 7)},
        {"a length past the end", key(1, 2) + varint(5) + "abc"},
        {"a huge length", key(1, 2) + varint(~std::uint64_t(0) >> 1) + "abc"},
        {"fixed64 cut short", key(1, 1) + "1234567"},
        {"fixed32 cut short", key(1, 5) + "123"},
        {"an end group without its start", key(1, 4)},
        {"a group never ended", key(1, 3) + num(2, 1)},
        {"a group ended under another number", key(1, 3) + key(2, 4)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(wire::parse(c.bytes).has_value()) << c.what;
}

TEST(ProtobufWire, EveryPrefixOfAMessageParsesOrFailsWithoutHarm)
{
    // Holds a varint, a string, a nested message with bytes that are not text, a fixed64 and a
    // group, so that the cuts below fall inside each of these.
    const std::string whole = num(1, 300) + len(2, "text") +
                              len(3, num(1, 1) + len(2, std::string("\x00\xff", 2))) + key(4, 1) +
                              "12345678" + key(5, 3) + num(1, 2) + key(5, 4);
    ASSERT_TRUE(wire::parse(whole).has_value());
    // The bounds take in both the empty prefix and the whole message. A cut at 3 keeps the
    // complete first field, 08 ac 02, and is a message; a cut at 2 ends inside its varint and is
    // not.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        const auto fields = wire::parse(whole.substr(0, cut));
        if (fields) {
            // Which prefixes parse is left open; the rule is that whatever parses is displayed as
            // valid UTF-8, even though the payload holds 00 ff.
            EXPECT_TRUE(qg::isValidUtf8(wire::format(*fields))) << cut;
        }
    }
}

// Payload bytes the parsed tree holds, at every level.
std::size_t heldBytes(const std::vector<Field>& fields)
{
    // Sums over the whole tree, so a reader that kept a copy of the payload in each enclosing
    // field as well as in the inner ones would give a total that grows with the depth.
    std::size_t n = 0;
    for (const Field& f : fields)
        n += f.bytes.size() + heldBytes(f.fields);
    return n;
}

TEST(ProtobufWire, NestingDeeperThanTheLimitStaysBytes)
{
    // Each level wraps the one inside in field 1; the innermost holds a varint.
    std::string nested = num(2, 9);
    for (int level = 0; level < 40; ++level)
        nested = len(1, nested);
    // The two limits are the nesting depth and the number of fields. The field budget is far above
    // the 41 fields in this input, so only the depth can stop the reading.
    const auto fields = wire::parse(nested, {4, 100'000});
    ASSERT_TRUE(fields.has_value());
    int depth = 0;
    const Field* field = &(*fields)[0];
    // Follows the first field of each message down to the first one not opened. Taking element 0
    // relies on the fixture, where each level wraps exactly one field.
    while (field->reading == Reading::message) {
        ++depth;
        field = &field->fields[0];
    }
    // Reaching the limit is no failure for length-delimited fields: four levels are opened and the
    // fifth keeps its payload unread.
    EXPECT_EQ(depth, 4);
    // What the fifth level holds is shown as its bytes, whatever they look like.
    std::string inside = num(2, 9);
    // Rebuilds the payload of the field where the walk stopped. Of the 40 wrappers, four were
    // opened and the fifth is that field itself, so 35 remain inside it.
    for (int level = 0; level < 40 - 5; ++level)
        inside = len(1, inside);
    EXPECT_EQ(field->bytes, inside);
    // Each input byte is held once, not once per level that encloses it.
    EXPECT_LE(heldBytes(*fields), nested.size());
}

TEST(ProtobufWire, HostileShapesAreBoundedNotRecursedWithoutEnd)
{
    // A million nested group starts would overflow the stack if followed: the depth limit ends
    // the parse instead.
    std::string groups;
    for (int i = 0; i < 1'000'000; ++i)
        groups += key(1, 3);
    // Here the depth limit fails the parse, where a nested length-delimited field would fall back
    // to bytes. A group carries no length, so its end can be found only by reading through it.
    EXPECT_FALSE(wire::parse(groups).has_value());

    // A length-delimited field nested a hundred thousand times: read to the limit, then bytes.
    std::string deep = num(1, 1);
    for (int i = 0; i < 100'000; ++i)
        deep = len(1, deep);
    const auto deepFields = wire::parse(deep);
    // The same kind of depth is accepted in this form, because the length tells where the field
    // ends without opening it.
    ASSERT_TRUE(deepFields.has_value());

    // More fields than the budget: given up, not read to the end.
    std::string many;
    // All the fields share number 1, so the budget has to count occurrences and not distinct
    // numbers.
    for (int i = 0; i < 1000; ++i)
        many += num(1, static_cast<std::uint64_t>(i));
    // The limit is inclusive: exactly 1000 fields pass a budget of 1000, and one fewer allowed
    // makes the result empty instead of a shortened list.
    EXPECT_TRUE(wire::parse(many, {32, 1000}).has_value());
    EXPECT_FALSE(wire::parse(many, {32, 999}).has_value());
}

// ---- gRPC framing
// --------------------------------------------------------------------------------

TEST(GrpcMessages, TellsGrpcBodiesByTheirContentType)
{
    struct Case
    {
        const char* type;
        bool grpc;
    };
    // The comparison has to ignore case, surrounding spaces and parameters after a semicolon, yet
    // match the whole type: a mere prefix match on application/grpc would also accept the grpc-web
    // and JSON forms.
    const std::vector<Case> cases = {
        {"application/grpc", true},
        {"application/grpc+proto", true},
        {"Application/GRPC; charset=utf-8", true},
        {" application/grpc ", true},
        {"application/grpc+json", false}, // JSON messages, not protocol buffers
        {"application/grpc-web", false},
        {"application/json", false},
    };
    // The header name is capitalised here and lower-case in grpcHeaders, so the lookup is tested
    // without regard to case too.
    for (const Case& c : cases)
        EXPECT_EQ(grpc::isGrpc(HeaderList{{"Content-Type", c.type}}), c.grpc) << c.type;
    EXPECT_FALSE(grpc::isGrpc(HeaderList{}));
}

TEST(GrpcMessages, SplitsTheBodyIntoItsLengthPrefixedMessages)
{
    // Nine bytes: seven for the string field (key, length, five letters) and two for the number.
    const std::string first = len(1, "alice") + num(2, 42);
    const std::string body = framed(first) + framed("") + framed(num(3, 7));
    const grpc::Body decoded = grpc::decode(body, grpcHeaders(), {});
    ASSERT_EQ(decoded.messages.size(), 3u);
    // Offsets point at the prefix, not at the payload. With five prefix bytes each, the messages
    // start at 0, 5 + 9 = 14 and, as the second is empty, 10 + 9 = 19.
    EXPECT_EQ(decoded.messages[0].offset, 0u);
    EXPECT_EQ(decoded.messages[0].statedLength, first.size());
    EXPECT_EQ(decoded.messages[1].offset, 5 + first.size());
    EXPECT_EQ(decoded.messages[2].offset, 10 + first.size());
    EXPECT_FALSE(decoded.badPrefixOffset.has_value());
    // An empty message is a valid one and keeps its number and heading, so that the numbering
    // matches the order in the body.
    EXPECT_EQ(grpc::render(decoded),
              "Message 1 · 9 bytes\n1: \"alice\"\n2: 42\n\n"
              "Message 2 · 0 bytes\n(empty)\n\n"
              "Message 3 · 2 bytes\n3: 7\n");
    EXPECT_EQ(grpc::summary(decoded), "3 messages");
}

TEST(GrpcMessages, InflatesCompressedMessagesAndSaysWhenItCannot)
{
    // 505 bytes in all: 503 for the string field (one key byte, two length bytes as 500 is above
    // 127, then the text) and two for the number. The long run makes it deflate to far less, so
    // the two sizes in the headings differ.
    const std::string payload = len(1, std::string(500, 'z')) + num(2, 1);
    // The second argument follows zlib's window bits: 15 gives a zlib stream, which is what the
    // deflate coding means, and adding 16 gives a gzip one.
    const std::string gzip = qg::test::deflated(payload, 15 + 16);
    const std::string zlib = qg::test::deflated(payload, 15);
    // The damaged case subtracts 6 from this size, which would wrap around for an empty string.
    ASSERT_FALSE(gzip.empty());
    struct Case
    {
        const char* what;
        std::string encoding;
        std::string body;
        bool inflated;
        std::string heading; // the message's heading line
    };
    // A message that cannot be inflated is still listed, with its sent size and the reason in the
    // heading. The damaged stream loses six of the eight bytes that close a gzip stream, its
    // checksum and length: the deflated data is all there, but without the full check it does not
    // count as inflated.
    const std::vector<Case> cases = {
        {"gzip",
         "gzip",
         framed(gzip, true),
         true,
         "Message 1 · 505 bytes, inflated from " + std::to_string(gzip.size()) + " bytes"},
        {"the coding's name in any case",
         " GZip ",
         framed(gzip, true),
         true,
         "Message 1 · 505 bytes, inflated from " + std::to_string(gzip.size()) + " bytes"},
        {"deflate",
         "deflate",
         framed(zlib, true),
         true,
         "Message 1 · 505 bytes, inflated from " + std::to_string(zlib.size()) + " bytes"},
        {"a message sent uncompressed on a compressing call",
         "gzip",
         framed(payload),
         false,
         "Message 1 · 505 bytes"},
        {"a coding that is not inflated here",
         "snappy",
         framed(gzip, true),
         false,
         "Message 1 · " + std::to_string(gzip.size()) +
             " bytes, compressed (compressed with snappy: shown as sent)"},
        {"marked compressed without a coding",
         "",
         framed(gzip, true),
         false,
         "Message 1 · " + std::to_string(gzip.size()) +
             " bytes, compressed (marked compressed, but no grpc-encoding names how: shown as "
             "sent)"},
        {"a damaged stream",
         "gzip",
         framed(gzip.substr(0, gzip.size() - 6), true),
         false,
         "Message 1 · " + std::to_string(gzip.size() - 6) +
             " bytes, compressed (does not inflate as gzip: shown as sent)"},
    };
    for (const Case& c : cases) {
        const grpc::Body decoded = grpc::decode(c.body, grpcHeaders(c.encoding), {});
        ASSERT_EQ(decoded.messages.size(), 1u) << c.what;
        const grpc::Message& m = decoded.messages[0];
        EXPECT_EQ(m.inflated, c.inflated) << c.what;
        // Only in these cases does the payload equal the original; in the others it still holds
        // the compressed bytes, so neither the comparison nor the field count would apply.
        if (c.inflated || !m.compressed) {
            EXPECT_EQ(m.payload, payload) << c.what;
            ASSERT_TRUE(m.fields.has_value()) << c.what;
            EXPECT_EQ(m.fields->size(), 2u) << c.what;
        }
        const std::string text = grpc::render(decoded);
        // The heading is the first line only because these headers and trailers carry no
        // grpc-status; with one, the status lines come before it.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.heading) << c.what;
    }
}

TEST(GrpcMessages, AMessageInflatingPastTheBoundIsShownAsSent)
{
    // One byte over the bound, so the limit itself is tested. Zeros deflate to a small fraction of
    // their size, which keeps the body short; 31 is 15 + 16, gzip again.
    const std::string bomb = qg::test::deflated(std::string(grpc::kMaxInflatedMessage + 1, 0), 31);
    ASSERT_FALSE(bomb.empty());
    const grpc::Body decoded = grpc::decode(framed(bomb, true), grpcHeaders("gzip"), {});
    ASSERT_EQ(decoded.messages.size(), 1u);
    EXPECT_FALSE(decoded.messages[0].inflated);
    // The payload has to be the compressed bytes as received, not the part that was inflated
    // before the bound was hit.
    EXPECT_EQ(decoded.messages[0].payload.size(), bomb.size());
}

TEST(GrpcMessages, MalformedFramingEndsTheReadingWhereItStarts)
{
    struct Case
    {
        const char* what;
        std::string body;
        // Counts a cut message as well: one whole message followed by three prefix bytes makes 2.
        std::size_t messages;
        bool lastCut;
        // Counted from the start of the body and set only for bytes that cannot be a prefix. A
        // body that merely ends too early leaves it empty and sets the cut flag on the last
        // message instead.
        std::optional<std::size_t> badPrefixAt;
        std::string lastLine; // of render()
    };
    // Seven bytes, five of prefix and two of payload, hence the offset 7 expected below.
    const std::string one = framed(num(1, 1));
    // The first byte decides between the two kinds of damage: the h of hello is neither 0 nor 1,
    // so nothing is read, while three zero bytes are the start of a possible prefix. The cut
    // payload states 3 bytes and has 2; the four-gigabyte one states 4294967295 and also has 2,
    // and the bytes present are shown in both. In the last case the framing is whole and only the
    // payload fails to parse, so it is not cut.
    const std::vector<Case> cases = {
        {"a flag byte other than 0 and 1",
         one + "\x02garbage",
         1,
         false,
         one.size(),
         "No gRPC message prefix at offset 7: the rest is not read as messages"},
        {"text where messages should be",
         "hello",
         0,
         false,
         0,
         "No gRPC message prefix at offset 0: the rest is not read as messages"},
        {"a prefix cut short",
         one + std::string("\0\0\0", 3),
         2,
         true,
         std::nullopt,
         "Message 2 · its length prefix is cut short"},
        {"a payload cut short (the capture limit)",
         framed("\x08\x96\x01").substr(0, 7),
         1,
         true,
         std::nullopt,
         "08 96"},
        {"a length of four gigabytes",
         std::string("\0\xff\xff\xff\xff\x08\x01", 7),
         1,
         true,
         std::nullopt,
         "08 01"},
        {"a payload that is no protocol buffer",
         framed(std::string("\xff\xff", 2)),
         1,
         false,
         std::nullopt,
         "ff ff"},
    };
    for (const Case& c : cases) {
        const grpc::Body decoded = grpc::decode(c.body, grpcHeaders(), {});
        ASSERT_EQ(decoded.messages.size(), c.messages) << c.what;
        // Calling back() on an empty vector is undefined, and the case of plain text yields no
        // messages.
        if (c.messages > 0) {
            EXPECT_EQ(decoded.messages.back().cut, c.lastCut) << c.what;
        }
        EXPECT_EQ(decoded.badPrefixOffset, c.badPrefixAt) << c.what;
        std::string text = grpc::render(decoded);
        ASSERT_FALSE(text.empty()) << c.what;
        // Drops the final newline so that the search below finds the one before the last line. If
        // there is none, npos + 1 wraps to 0 and the whole text is compared.
        text.pop_back();
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.lastLine) << c.what << "\n" << text;
    }
}

TEST(GrpcMessages, EveryCutOfABodyGivesTheWholeMessagesBeforeIt)
{
    const std::string a = framed(len(1, "first") + num(2, 2));
    const std::string b = framed(len(1, len(1, "nested")));
    const std::string body = a + b;
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const grpc::Body decoded = grpc::decode(body.substr(0, cut), grpcHeaders(), {});
        // The first message takes 14 bytes and the second 15, so cuts from 0 to 13 hold no whole
        // message, 14 to 28 hold one and 29 holds both.
        const std::size_t whole = cut >= body.size() ? 2 : cut >= a.size() ? 1 : 0;
        std::size_t complete = 0;
        for (const grpc::Message& m : decoded.messages)
            complete += m.cut ? 0 : 1;
        EXPECT_EQ(complete, whole) << cut;
        // A cut inside a message leaves exactly one cut message at the end.
        const bool midMessage = cut != 0 && cut != a.size() && cut != body.size();
        // A cut inside the five prefix bytes counts as inside the message: at 16 only two bytes of
        // the second prefix are there, and a cut message is still expected. A cut exactly between
        // messages must leave none.
        EXPECT_EQ(!decoded.messages.empty() && decoded.messages.back().cut, midMessage) << cut;
        EXPECT_TRUE(qg::isValidUtf8(grpc::render(decoded))) << cut;
    }
}

TEST(GrpcMessages, MessagesPastTheCountBoundAreCountedNotRead)
{
    std::string body;
    const std::string one = framed(num(1, 1));
    // Goes 25 past the bound, so the number left unread can be told apart from the number kept.
    for (std::size_t i = 0; i < grpc::kMaxMessages + 25; ++i)
        body += one;
    const grpc::Body decoded = grpc::decode(body, grpcHeaders(), {});
    EXPECT_EQ(decoded.messages.size(), grpc::kMaxMessages);
    EXPECT_EQ(decoded.messagesNotRead, 25u);
    // The summary gives the total found in the body, read or not, so the bound does not make a
    // call look shorter than it was.
    EXPECT_EQ(grpc::summary(decoded), std::to_string(grpc::kMaxMessages + 25) + " messages");
    EXPECT_FALSE(decoded.badPrefixOffset.has_value());

    // Counting stops at bytes that are no prefix, and says where, as reading does.
    const grpc::Body damaged = grpc::decode(body + "\x07junk", grpcHeaders(), {});
    // The bytes that are no prefix are not counted as a further message, so the number stays the
    // same as for the undamaged body.
    EXPECT_EQ(damaged.messagesNotRead, 25u);
    EXPECT_EQ(damaged.badPrefixOffset, body.size());
}

TEST(GrpcMessages, StatusComesFromTheTrailersElseFromATrailersOnlyHead)
{
    struct Case
    {
        const char* what;
        HeaderList headers;
        HeaderList trailers;
        std::string summary;
        std::string firstLines;
    };
    // An empty grpc-message adds no line. Percent sequences are decoded only where two hex digits
    // follow: %C3%A9 becomes é and %25 becomes a percent sign, while %zz stays as it is. If the
    // decoded bytes are not UTF-8 they are read one byte to a character, so a lone E9 becomes é.
    // In the last case the text has to begin with the message heading, which shows that no status
    // block is written when neither list has a status.
    const std::vector<Case> cases = {
        {"trailers after the messages",
         grpcHeaders(),
         {{"grpc-status", "0"}, {"grpc-message", ""}},
         "1 message · grpc-status 0 (OK)",
         "grpc-status: 0 (OK)\n\n"},
        {"a trailers-only answer",
         HeaderList{{"content-type", "application/grpc"},
                    {"grpc-status", "5"},
                    {"grpc-message", "no such user"}},
         {},
         "1 message · grpc-status 5 (NOT_FOUND): no such user",
         "grpc-status: 5 (NOT_FOUND)\ngrpc-message: no such user\n\n"},
        {"trailers win over the head",
         HeaderList{{"content-type", "application/grpc"}, {"grpc-status", "0"}},
         {{"grpc-status", "13"}},
         "1 message · grpc-status 13 (INTERNAL)",
         "grpc-status: 13 (INTERNAL)\n\n"},
        {"a percent-encoded message",
         grpcHeaders(),
         {{"grpc-status", "3"}, {"grpc-message", "caf%C3%A9 100%25 %zz"}},
         "1 message · grpc-status 3 (INVALID_ARGUMENT): café 100% %zz",
         "grpc-status: 3 (INVALID_ARGUMENT)\ngrpc-message: café 100% %zz\n\n"},
        {"a message that is not UTF-8",
         grpcHeaders(),
         {{"grpc-status", "2"}, {"grpc-message", "%E9t%E9"}},
         "1 message · grpc-status 2 (UNKNOWN): été",
         "grpc-status: 2 (UNKNOWN)\ngrpc-message: été\n\n"},
        {"a code without a name",
         grpcHeaders(),
         {{"grpc-status", "42"}},
         "1 message · grpc-status 42",
         "grpc-status: 42\n\n"},
        {"no status yet (the call is still open)", grpcHeaders(), {}, "1 message", "Message 1"},
    };
    for (const Case& c : cases) {
        // The body is the same single message in each case, so differences in the output come from
        // the headers and trailers alone, and the trailers-only case also counts 1 message.
        const grpc::Body decoded = grpc::decode(framed(num(1, 1)), c.headers, c.trailers);
        EXPECT_EQ(grpc::summary(decoded), c.summary) << c.what;
        EXPECT_EQ(grpc::render(decoded).rfind(c.firstLines, 0), 0u) << c.what << "\n"
                                                                    << grpc::render(decoded);
    }
}

// ---- Messages encoded by the protocol buffer library itself ------------------------------------

// Runs the fixture script with the first Python that has the protobuf module; its output is
// one line per body: a name, a space, the body in hex. Empty when no such Python is here.
std::string fixtureOutput()
{
    // Without this variable the script cannot be located, and the empty result makes the test
    // skip.
    const char* data = std::getenv("QG_TEST_DATA");
    if (!data)
        return {};
    const std::string script = std::string(data) + "/grpc/encode_messages.py";
    // The bare name is looked up on the PATH first; the fixed path is a second chance when that
    // Python is absent or lacks the module.
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        const std::string probe =
            std::string(python) + " -c 'import google.protobuf' >/dev/null 2>&1";
        // The status is zero only if the import worked, so a missing interpreter and a missing
        // module are both passed over the same way.
        if (std::system(probe.c_str()) != 0)
            continue;
        // The quotes keep a path with spaces as one argument for the shell.
        const std::string command = std::string(python) + " '" + script + "'";
        // Owns the stream, so pclose runs on the way out and waits for the script to end; for a
        // null pointer the deleter is not called.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe)
            return {};
        std::string out;
        char buffer[4096];
        // A short read is not taken as the end; only a count of zero stops the loop.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
            out.append(buffer, n);
        return out;
    }
    return {};
}

// Takes two digits at a time, so 00ff10 gives three bytes. A single digit left over at the end is
// not converted, and stoi throws when a pair does not begin as a number.
std::string unhex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(GrpcMessages, DecodesMessagesEncodedByTheProtobufLibrary)
{
    const std::string output = fixtureOutput();
    if (output.empty())
        GTEST_SKIP() << "no Python with the protobuf module (python3-protobuf, scripts/setup.sh)";
    std::map<std::string, std::string> bodies;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        // For a last line without a newline, end is npos and the count becomes huge, which substr
        // cuts to what is left; the next line then ends the loop.
        const std::string line = output.substr(start, end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        const std::size_t space = line.find(' ');
        // Lines without a space carry no body and are dropped; a name that comes twice keeps its
        // later body.
        if (space != std::string::npos)
            bodies[line.substr(0, space)] = unhex(line.substr(space + 1));
    }
    // Checked first because the lookups below use operator[], which would quietly add an empty
    // body for a missing name.
    ASSERT_EQ(bodies.count("unary"), 1u) << output;
    ASSERT_EQ(bodies.count("stream"), 1u) << output;

    // The User message as the script fills it; field types as its descriptor declares them.
    const std::string expectedUser = "1: \"alice\"\n"
                                     "2: 42\n"
                                     "3 {\n"
                                     "  1: \"admin\"\n"
                                     "  2: 1\n"
                                     "}\n"
                                     "4: packed [1, 2, 300]\n"
                                     "5: 4609434218613702656 (fixed64, double 1.5)\n"
                                     "6: 1069547520 (fixed32, float 1.5)\n"
                                     "7: 5\n" // sint32 -3, zigzag-encoded
                                     "8: bytes (3) 00 ff 10\n"
                                     "9: 18446744073709551615 (-1 as int64)\n"
                                     "10: \"h\xc3\xa9llo \xe2\x9c\x93\"\n";
    const grpc::Body unary = grpc::decode(bodies["unary"], grpcHeaders(), {});
    ASSERT_EQ(unary.messages.size(), 1u);
    ASSERT_TRUE(unary.messages[0].fields.has_value());
    // Compares the full text, including values that cannot be told apart without a schema: zigzag
    // sends a negative n as 2 × |n| - 1, so -3 arrives as 5 and is shown as the plain number 5.
    EXPECT_EQ(wire::format(*unary.messages[0].fields), expectedUser);

    // A server stream of three, sent gzip-compressed as a compressing call sends them.
    const grpc::Body stream = grpc::decode(bodies["stream"], grpcHeaders("gzip"), {});
    ASSERT_EQ(stream.messages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const grpc::Message& m = stream.messages[i];
        // Both flags are needed: compressed says how the message was sent, and inflated that the
        // payload now holds the original bytes.
        EXPECT_TRUE(m.compressed && m.inflated) << i;
        ASSERT_TRUE(m.fields.has_value()) << i;
        // Numbers in the stream start at 1 and the index at 0, so the first message reads 1 and
        // "tick 1"; this also checks that the messages keep their order.
        EXPECT_EQ(wire::format(*m.fields),
                  "1: " + std::to_string(i + 1) + "\n2: \"tick " + std::to_string(i + 1) + "\"\n")
            << i;
    }
}

} // namespace
