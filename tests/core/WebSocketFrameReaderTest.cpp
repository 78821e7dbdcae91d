#include "QuillgateCore/inspect/WebSocketFrameReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace qg {
namespace {

using Direction = WebSocketMessage::Direction;

struct FrameBits
{
    bool fin = true;
    bool rsv1 = false;
    bool rsv2 = false;
    bool masked = false;
};

// One frame as a peer puts it on the wire, with the shortest length encoding.
std::string frame(std::uint8_t opcode, std::string_view payload, FrameBits bits = {})
{
    std::string out;
    out += static_cast<char>((bits.fin ? 0x80 : 0) | (bits.rsv1 ? 0x40 : 0) |
                             (bits.rsv2 ? 0x20 : 0) | opcode);
    const unsigned char maskBit = bits.masked ? 0x80 : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
    }
    if (!bits.masked)
        return out + std::string(payload);
    const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
    return out;
}

std::string clientFrame(std::uint8_t opcode, std::string_view payload, FrameBits bits = {})
{
    bits.masked = true;
    return frame(opcode, payload, bits);
}

// Messages compressed as a permessage-deflate peer does: one raw-deflate stream kept across
// messages (context takeover), each ending in a sync flush whose four tail bytes are cut off.
class Deflater
{
  public:
    Deflater() { deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, 0); }
    ~Deflater() { deflateEnd(&z_); }

    std::string message(std::string_view text)
    {
        std::string out(text.size() + 64, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out);
        EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
        out.resize(out.size() - 4);
        return out;
    }

  private:
    z_stream z_{};
};

struct Expected
{
    Expected(std::uint8_t opcode,
             std::string payload,
             bool compressed = false,
             std::string malformed = {})
        : opcode(opcode), payload(std::move(payload)), compressed(compressed),
          malformed(std::move(malformed))
    {
    }
    std::uint8_t opcode;
    std::string payload;
    bool compressed;
    std::string malformed; // empty: a well-formed message
};

struct Case
{
    const char* name;
    Direction direction;
    bool deflate;
    std::string wire;
    std::vector<Expected> messages;
};

std::vector<Case> cases()
{
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary += static_cast<char>(i);
    const std::string medium(300, 'm');
    const std::string large(70'000, 'L');
    Deflater deflater;
    const std::string first = deflater.message("hello hello hello");
    const std::string second = deflater.message("hello hello hello"); // refers back to first
    Deflater split;
    const std::string fragmented = split.message("one message in two frames");
    return {
        {"a masked text message from the client",
         Direction::sent,
         false,
         clientFrame(0x1, "hello"),
         {{0x1, "hello"}}},
        {"every byte value in a binary message from the server",
         Direction::received,
         false,
         frame(0x2, binary),
         {{0x2, binary}}},
        {"an empty text message", Direction::received, false, frame(0x1, ""), {{0x1, ""}}},
        // The ping between the fragments ends first, so it comes first.
        {"fragments joined around a ping",
         Direction::sent,
         false,
         clientFrame(0x1, "Hel", {.fin = false}) + clientFrame(0x9, "p") + clientFrame(0x0, "lo"),
         {{0x9, "p"}, {0x1, "Hello"}}},
        {"16-bit and 64-bit lengths",
         Direction::received,
         false,
         frame(0x2, medium) + frame(0x2, large),
         {{0x2, medium}, {0x2, large}}},
        {"a close frame with code and reason, then a pong",
         Direction::received,
         false,
         frame(0x8,
               "\x03\xe8"
               "bye") +
             frame(0xA, ""),
         {{0x8,
           "\x03\xe8"
           "bye"},
          {0xA, ""}}},
        {"deflated messages keep their context",
         Direction::received,
         true,
         frame(0x1, first, {.rsv1 = true}) + frame(0x1, second, {.rsv1 = true}) +
             frame(0x1, "plain"),
         {{0x1, "hello hello hello", true}, {0x1, "hello hello hello", true}, {0x1, "plain"}}},
        {"a deflated message in two frames",
         Direction::sent,
         true,
         clientFrame(0x1, fragmented.substr(0, 5), {.fin = false, .rsv1 = true}) +
             clientFrame(0x0, fragmented.substr(5)),
         {{0x1, "one message in two frames", true}}},
        // Each broken frame is marked once and ends the reading: the frame behind it is not read.
        {"an unmasked frame from the client",
         Direction::sent,
         false,
         frame(0x1, "no mask") + clientFrame(0x1, "after"),
         {{0x1, "", false, "unmasked frame from the client"}}},
        {"a masked frame from the server",
         Direction::received,
         false,
         clientFrame(0x1, "masked") + frame(0x1, "after"),
         {{0x1, "", false, "masked frame from the server"}}},
        {"a reserved opcode",
         Direction::received,
         false,
         frame(0x1, "ok") + frame(0x3, "x") + frame(0x1, "after"),
         {{0x1, "ok"}, {0x3, "", false, "reserved opcode 3"}}},
        {"RSV1 without permessage-deflate",
         Direction::received,
         false,
         frame(0x1, "x", {.rsv1 = true}),
         {{0x1, "", false, "RSV1 set without permessage-deflate"}}},
        {"RSV2 set",
         Direction::received,
         true,
         frame(0x1, "x", {.rsv2 = true}),
         {{0x1, "", false, "reserved bits RSV2 or RSV3 set"}}},
        {"a control frame past 125 bytes",
         Direction::received,
         false,
         frame(0x9, std::string(126, 'p')),
         {{0x9, "", false, "control frame longer than 125 bytes"}}},
        {"a fragmented control frame",
         Direction::received,
         false,
         frame(0x9, "p", {.fin = false}),
         {{0x9, "", false, "fragmented control frame"}}},
        {"a continuation without a message",
         Direction::received,
         false,
         frame(0x0, "orphan"),
         {{0x0, "", false, "continuation frame without a message"}}},
        {"a new message inside a fragmented one",
         Direction::received,
         false,
         frame(0x1, "a", {.fin = false}) + frame(0x2, "b"),
         {{0x2, "", false, "new message before the previous one ended"}}},
        {"deflate bytes that do not inflate",
         Direction::received,
         true,
         frame(0x1, "\xff\xff\xff\xff", {.rsv1 = true}),
         {{0x1, "", true, "could not be inflated"}}},
    };
}

std::vector<WebSocketMessage> read(const Case& c, const std::vector<std::string_view>& pieces)
{
    WebSocketFrameReader reader(c.direction, c.deflate);
    WebSocketBudget budget;
    std::vector<WebSocketMessage> out;
    for (auto piece : pieces)
        reader.feed(piece, WebSocketFrameReader::Clock::now(), budget, out);
    return out;
}

void expectMessages(const Case& c, const std::vector<WebSocketMessage>& got)
{
    ASSERT_EQ(got.size(), c.messages.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Expected& want = c.messages[i];
        EXPECT_EQ(got[i].direction, c.direction);
        EXPECT_EQ(got[i].opcode, want.opcode);
        EXPECT_EQ(got[i].malformed, want.malformed);
        if (!want.malformed.empty() && want.payload.empty())
            continue; // a broken frame's payload is not read
        EXPECT_EQ(got[i].payload.view(), want.payload);
        EXPECT_EQ(got[i].length, want.payload.size());
        EXPECT_EQ(got[i].compressed, want.compressed);
        EXPECT_FALSE(got[i].truncated);
    }
}

TEST(WebSocketFrameReader, ReadsMessagesWhateverTheSplit)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        expectMessages(c, read(c, {c.wire}));
        // Every split in two (the 70,000-byte case at a stride, to stay quick).
        const std::size_t stride = c.wire.size() > 4096 ? 97 : 1;
        for (std::size_t split = 0; split <= c.wire.size(); split += stride) {
            SCOPED_TRACE(split);
            const std::string_view wire = c.wire;
            expectMessages(c, read(c, {wire.substr(0, split), wire.substr(split)}));
            if (HasFatalFailure() || HasNonfatalFailure())
                return;
        }
        if (c.wire.size() <= 4096) {
            std::vector<std::string_view> bytes;
            for (std::size_t i = 0; i < c.wire.size(); ++i)
                bytes.push_back(std::string_view(c.wire).substr(i, 1));
            expectMessages(c, read(c, bytes));
        }
    }
}

TEST(WebSocketFrameReader, KeepsWithinTheBudget)
{
    WebSocketFrameReader reader(Direction::received, true);
    WebSocketBudget budget;
    budget.payloadBytesLeft = 10;
    budget.messagesLeft = 3;
    Deflater deflater;
    const std::string big(1000, 'z');
    std::vector<WebSocketMessage> out;
    reader.feed(frame(0x1, "12345678") + frame(0x1, deflater.message(big), {.rsv1 = true}) +
                    frame(0x2, "never kept") + frame(0x2, "counted") +
                    frame(0x8,
                          "\x03\xe8"
                          "done"),
                WebSocketFrameReader::Clock::now(),
                budget,
                out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].payload.view(), "12345678");
    EXPECT_FALSE(out[0].truncated);
    // Inflated in full to keep the stream's context, kept only as far as the budget goes.
    EXPECT_EQ(out[1].length, 1000u);
    EXPECT_EQ(out[1].payload.view(), "zz");
    EXPECT_TRUE(out[1].truncated);
    EXPECT_EQ(out[2].length, 10u);
    EXPECT_EQ(out[2].payload.view(), "");
    EXPECT_TRUE(out[2].truncated);
    // Past the count only close frames are kept, whole: they end the record.
    EXPECT_EQ(budget.messagesNotKept, 1u);
    EXPECT_EQ(out[3].opcode, WebSocketMessage::kClose);
    EXPECT_EQ(out[3].payload.view(),
              "\x03\xe8"
              "done");
}

} // namespace
} // namespace qg
