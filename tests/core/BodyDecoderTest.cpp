#include "QuillgateCore/inspect/BodyDecoder.h"

#include "Deflate.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <zlib.h>

namespace {

using qg::Bytes;
using qg::ContentKind;
using qg::HeaderList;
using qg::BodyDecoder::classify;
using qg::BodyDecoder::decode;
using qg::BodyDecoder::inflate;

// windowBits as zlib takes them: 15 + 16 gzip, 15 zlib-wrapped, -15 raw deflate.
std::string compress(const std::string& data, int windowBits)
{
    std::string out = qg::test::deflated(data, windowBits);
    EXPECT_FALSE(out.empty()) << "zlib could not compress the sample";
    return out;
}

std::string gzip(const std::string& data)
{
    return compress(data, 15 + 16);
}

// Text of some hundred kilobytes, so that inflation takes many output chunks.
std::string sampleText()
{
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " +
                std::to_string(i * 7919 % 1000) + "\"},";
    return text;
}

TEST(BodyDecoderInflate, InflatesGzipAndZlibWrappedStreams)
{
    const std::string text = sampleText();
    for (int windowBits : {15 + 16, 15}) {
        const auto out = inflate(Bytes(compress(text, windowBits)));
        ASSERT_TRUE(out.has_value()) << windowBits;
        EXPECT_TRUE(out->view() == text) << windowBits;
    }
}

TEST(BodyDecoderInflate, RawDeflateAndPlainBytesGiveNothing)
{
    EXPECT_FALSE(inflate(Bytes(compress(sampleText(), -15))).has_value());
    EXPECT_FALSE(inflate(Bytes("hello, not compressed")).has_value());
    EXPECT_FALSE(inflate(Bytes("\x1f\x8b")).has_value()); // a gzip header cut at once
}

TEST(BodyDecoderInflate, EmptyInputAndEmptyStreamGiveEmptyBytes)
{
    const auto empty = inflate(Bytes());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const auto emptyMember = inflate(Bytes(gzip("")));
    ASSERT_TRUE(emptyMember.has_value());
    EXPECT_TRUE(emptyMember->empty());
}

TEST(BodyDecoderInflate, TruncatedStreamGivesTheInflatedPrefix)
{
    const std::string text = sampleText();
    const std::string packed = gzip(text);
    for (std::size_t cut : {packed.size() / 2, packed.size() - 1, packed.size() - 8}) {
        const auto out = inflate(Bytes(packed.substr(0, cut)));
        ASSERT_TRUE(out.has_value()) << cut;
        EXPECT_GT(out->size(), 0u);
        EXPECT_LE(out->size(), text.size());
        EXPECT_TRUE(text.compare(0, out->size(), out->view()) == 0) << "not a prefix, cut " << cut;
    }
    // Cut before any data was inflated: nothing.
    EXPECT_FALSE(inflate(Bytes(packed.substr(0, 10))).has_value());
}

TEST(BodyDecoderInflate, DamagedStreamGivesWhatCameBeforeTheDamage)
{
    // Two halves with a full flush between them, so the second half starts a block on a byte
    // boundary; making that block's type the reserved one damages the stream exactly there.
    const std::string first = sampleText();
    const std::string second(100000, 'q');
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string packed(deflateBound(&z, first.size() + second.size()) + 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(first.data()));
    z.avail_in = static_cast<uInt>(first.size());
    ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    const std::size_t boundary = z.total_out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(second.data()));
    z.avail_in = static_cast<uInt>(second.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);

    const auto whole = inflate(Bytes(packed));
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(whole->view() == first + second);

    packed[boundary] = 0x07; // final block of reserved type 3
    const auto damaged = inflate(Bytes(packed));
    ASSERT_TRUE(damaged.has_value());
    EXPECT_TRUE(damaged->view() == first);

    // A wrong checksum at the end is damage too, found after all the data came out.
    std::string badCheck = gzip(first);
    badCheck[badCheck.size() - 8] ^= 1;
    const auto checked = inflate(Bytes(badCheck));
    ASSERT_TRUE(checked.has_value());
    EXPECT_TRUE(checked->view() == first);

    // Damage before any output: nothing.
    std::string early = gzip(first);
    early[10] = 0x07;
    EXPECT_FALSE(inflate(Bytes(early)).has_value());
}

TEST(BodyDecoderInflate, ReadsEveryGzipMemberAndIgnoresTrailingBytes)
{
    const std::string one = sampleText();
    const std::string two = "and a second member";
    const auto both = inflate(Bytes(gzip(one) + gzip(two)));
    ASSERT_TRUE(both.has_value());
    EXPECT_TRUE(both->view() == one + two);

    // Bytes after the last member that are no member are not part of the body.
    const auto trailing = inflate(Bytes(gzip(two) + std::string("\0\0\0junk", 7)));
    ASSERT_TRUE(trailing.has_value());
    EXPECT_EQ(trailing->view(), two);

    // A damaged or cut second member leaves the first one (and what it gave).
    const std::string second = gzip(std::string(200000, 'z'));
    const auto cut = inflate(Bytes(gzip(two) + second.substr(0, second.size() / 2)));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->view().substr(0, two.size()), two);
    EXPECT_EQ(cut->view().find_first_not_of('z', two.size()), std::string_view::npos);

    const auto bad = inflate(Bytes(gzip("") + std::string("\x1f\x8bnot a member")));
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->empty());

    // Several members only in gzip: a second zlib stream after the first is not read.
    const auto zlib = inflate(Bytes(compress(two, 15) + compress(two, 15)));
    ASSERT_TRUE(zlib.has_value());
    EXPECT_EQ(zlib->view(), two);
}

TEST(BodyDecoderInflate, StopsAtTheSizeLimitOnAnInflationBomb)
{
    // 300 members of one MiB each: about 1 MiB that would inflate to 300 MiB. (A repeated
    // 64-byte pattern inflates several times faster than zeros, keeping the test quick.)
    std::string pattern;
    while (pattern.size() < (std::size_t(1) << 20))
        pattern += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,";
    pattern.resize(std::size_t(1) << 20);
    const std::string member = gzip(pattern);
    std::string bomb;
    for (int i = 0; i < 300; ++i)
        bomb += member;
    const auto out = inflate(Bytes(bomb));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), std::size_t(256) << 20);
}

TEST(BodyDecoderClassify, DeclaredTypesDecideInOrder)
{
    const struct
    {
        const char* contentType;
        ContentKind kind;
    } cases[] = {
        {"application/json", ContentKind::json},
        {"application/json; charset=utf-8", ContentKind::json},
        {"application/problem+json", ContentKind::json},
        {"text/json", ContentKind::json},
        {"APPLICATION/JSON", ContentKind::json},
        {"text/javascript", ContentKind::javascript},
        {"application/javascript", ContentKind::javascript},
        {"application/json+javascript", ContentKind::json}, // json is tested first
        {"text/html; charset=ISO-8859-1", ContentKind::html},
        {"application/xhtml+xml", ContentKind::html}, // html before xml
        {"image/svg+xml", ContentKind::xml},          // xml before image/
        {"application/xml", ContentKind::xml},
        {"application/x-www-form-urlencoded", ContentKind::form},
        {"image/png", ContentKind::image},
        {"Image/WebP", ContentKind::image},
        {"text/plain", ContentKind::text},
        {"TEXT/CSV", ContentKind::text},
    };
    // The bytes cannot override a decisive type.
    const std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (const auto& c : cases)
        EXPECT_EQ(classify(std::string(c.contentType), bytes), c.kind) << c.contentType;
}

TEST(BodyDecoderClassify, OtherwiseTheBytesDecide)
{
    const std::string latin1Text = [] {
        std::string s;
        while (s.size() < 600)
            s += "Caf\xe9 cr\xe8me br\xfbl\xe9"
                 "e. ";
        return s.substr(0, 600);
    }();
    const struct
    {
        const char* note;
        std::optional<std::string> contentType;
        std::string data;
        ContentKind kind;
    } cases[] = {
        {"empty", std::nullopt, "", ContentKind::text},
        {"empty under an undecisive type", "application/octet-stream", "", ContentKind::text},
        {"array after white space", std::nullopt, "  [1,2]", ContentKind::json},
        {"any text opening with a brace",
         "application/octet-stream",
         "\r\n\t{ nope",
         ContentKind::json},
        {"brace then invalid UTF-8", std::nullopt, "{\"a\":\"\xff\"}", ContentKind::text},
        {"brace then invalid UTF-8, long",
         std::nullopt,
         "{" + std::string(600, '\xff'),
         ContentKind::binary},
        {"invalid UTF-8 only past the sample",
         std::nullopt,
         "[" + std::string(600, 'a') + "\xff",
         ContentKind::text},
        {"white space only", std::nullopt, " \n\t ", ContentKind::text},
        {"plain text", "application/pdf", "hello\tworld\r\n", ContentKind::text},
        {"DEL is not a control byte here", std::nullopt, "a\x7f", ContentKind::text},
        {"NUL", std::nullopt, std::string("ab\0cd", 5), ContentKind::binary},
        {"escape", std::nullopt, "\x1b[0m", ContentKind::binary},
        {"PDF", "application/pdf", std::string("%PDF-1.4\n\x01\x02", 11), ContentKind::binary},
        {"NUL past the sample", std::nullopt, std::string(600, 'a') + '\0', ContentKind::text},
        {"ISO 8859-1, 600 bytes", std::nullopt, latin1Text, ContentKind::binary},
        {"ISO 8859-1, 300 bytes", std::nullopt, latin1Text.substr(0, 300), ContentKind::text},
        {"UTF-8 beyond ASCII",
         std::nullopt,
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5\xe6\x9c\xac",
         ContentKind::text},
        // A character that straddles the 512th byte is still text...
        {"character across the sample end",
         std::nullopt,
         std::string(511, 'a') + "\xc3\xa9" + std::string(100, 'b'),
         ContentKind::text},
        {"four-byte character across the sample end",
         std::nullopt,
         std::string(510, 'a') + "\xf0\x9f\x98\x80" + "tail",
         ContentKind::text},
        // ...but not a lead byte whose continuation is not there.
        {"broken character at the sample end",
         std::nullopt,
         std::string(511, 'a') + "\xc3" + std::string(100, 'b'),
         ContentKind::binary},
        {"undecisive type with spaces", " image/png", "plain", ContentKind::text},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify(c.contentType, c.data), c.kind) << c.note;

    std::string cyrillic;
    while (cyrillic.size() < 2000)
        cyrillic += "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 "; // "Привет "
    for (std::size_t shift = 0; shift < 4; ++shift)
        EXPECT_EQ(classify(std::nullopt, std::string(shift, ' ') + cyrillic), ContentKind::text)
            << shift;
}

TEST(BodyDecoderDecode, InflatesOnlyASingleGzipOrDeflateCoding)
{
    const std::string json = R"({"ok":true})";
    const struct
    {
        const char* note;
        HeaderList headers;
        std::string body;
        bool inflated;
    } cases[] = {
        {"gzip", {{"Content-Encoding", "gzip"}}, gzip(json), true},
        {"upper case and spaces", {{"content-encoding", " GZIP \t"}}, gzip(json), true},
        {"x-gzip", {{"Content-Encoding", "x-gzip"}}, gzip(json), true},
        {"deflate is zlib-wrapped", {{"CONTENT-ENCODING", "Deflate"}}, compress(json, 15), true},
        {"raw deflate cannot be inflated",
         {{"Content-Encoding", "deflate"}},
         compress(json, -15),
         false},
        {"a list of codings", {{"Content-Encoding", "gzip, br"}}, gzip(json), false},
        {"br", {{"Content-Encoding", "br"}}, gzip(json), false},
        {"identity", {{"Content-Encoding", "identity"}}, gzip(json), false},
        {"no coding header", {}, gzip(json), false},
        {"only the first coding header counts",
         {{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}},
         gzip(json),
         false},
        {"claims gzip but is plain", {{"Content-Encoding", "gzip"}}, json, false},
    };
    for (const auto& c : cases) {
        const auto decoded = decode(Bytes(c.body), c.headers);
        EXPECT_EQ(decoded.wasCompressed, c.inflated) << c.note;
        EXPECT_EQ(decoded.data.view(), c.inflated ? json : c.body) << c.note;
    }

    // A body cut by the capture limit shows what could be inflated.
    const std::string text = sampleText();
    const std::string packed = gzip(text);
    const auto cut =
        decode(Bytes(packed.substr(0, packed.size() / 2)), {{"Content-Encoding", "gzip"}});
    EXPECT_TRUE(cut.wasCompressed);
    EXPECT_GT(cut.data.size(), 0u);
    EXPECT_TRUE(text.compare(0, cut.data.size(), cut.data.view()) == 0);
}

TEST(BodyDecoderDecode, ClassifiesAndTurnsTextualBodiesIntoText)
{
    // An empty body that claims gzip: empty, inflated, text.
    const auto empty = decode(Bytes(), {{"Content-Encoding", "gzip"}});
    EXPECT_TRUE(empty.wasCompressed);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_EQ(empty.kind, ContentKind::text);
    EXPECT_EQ(empty.text, "");
    EXPECT_FALSE(empty.contentType.has_value());

    // The first Content-Type, unchanged, decides; the body is classified after inflation.
    const auto json = decode(Bytes(gzip("[1,2]")),
                             {{"Content-Encoding", "gzip"},
                              {"content-type", "Application/JSON; Charset=UTF-8"},
                              {"Content-Type", "image/png"}});
    EXPECT_EQ(json.contentType, "Application/JSON; Charset=UTF-8");
    EXPECT_EQ(json.kind, ContentKind::json);
    EXPECT_EQ(json.text, "[1,2]");

    // Text that is not UTF-8 is read as ISO 8859-1.
    const auto latin1 =
        decode(Bytes("Caf\xe9 \xa0\xff"), {{"Content-Type", "text/plain; charset=iso-8859-1"}});
    EXPECT_EQ(latin1.kind, ContentKind::text);
    EXPECT_EQ(latin1.text, "Caf\xc3\xa9 \xc2\xa0\xc3\xbf");
    const auto utf8 = decode(Bytes("Caf\xc3\xa9"), {});
    EXPECT_EQ(utf8.text, "Caf\xc3\xa9");

    // Images and binary bodies have no text.
    const auto nul = decode(Bytes(std::string("ab\0cd", 5)), {});
    EXPECT_EQ(nul.kind, ContentKind::binary);
    EXPECT_FALSE(nul.text.has_value());
    EXPECT_FALSE(nul.prettyText().has_value());
    const auto image = decode(Bytes("GIF89a"), {{"Content-Type", "image/gif"}});
    EXPECT_EQ(image.kind, ContentKind::image);
    EXPECT_FALSE(image.text.has_value());
    EXPECT_EQ(image.data.view(), "GIF89a");
}

TEST(BodyDecoderDecode, PrettyTextLaysOutOnlyJSON)
{
    const struct
    {
        const char* contentType;
        const char* body;
        const char* pretty;
    } cases[] = {
        {"application/json", R"({"a":[1,{}]})", "{\n  \"a\": [\n    1,\n    {}\n  ]\n}"},
        {"application/json", "[ ]", "[]"},
        {"application/json", R"({"a":"unterminated)", R"({"a":"unterminated)"}, // the raw text
        {"application/json", "42", "42"},                                       // no container
        {"application/json", "", ""},
        {"text/plain", R"({"a":1})", R"({"a":1})"}, // not JSON by its type: unchanged
        {"application/javascript", "f({a:1})", "f({a:1})"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode(Bytes(c.body), {{"Content-Type", c.contentType}});
        EXPECT_EQ(decoded.prettyText(), c.pretty) << c.contentType << " " << c.body;
    }
}

TEST(ContentKind, TextValues)
{
    const std::pair<ContentKind, const char*> cases[] = {
        {ContentKind::json, "json"},
        {ContentKind::xml, "xml"},
        {ContentKind::html, "html"},
        {ContentKind::text, "text"},
        {ContentKind::javascript, "javascript"},
        {ContentKind::form, "form"},
        {ContentKind::image, "image"},
        {ContentKind::binary, "binary"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(qg::rawText(kind), text);
        EXPECT_EQ(qg::contentKindFromRawText(text), kind);
    }
    EXPECT_FALSE(qg::contentKindFromRawText("JSON").has_value());
}

} // namespace
