/*
 * Feeds literal HTTP/1.x responses to HttpResponseDecoder in varying pieces and checks what its
 * callbacks report. The decode() helper builds a fresh decoder per call, announces the request
 * method, feeds the pieces in order and gathers the callbacks' results in an Outcome. The table
 * from cases() and the tests on header order and malformed input go through that helper, cutting
 * their input at successive offsets, since a result must not depend on where a read stops. The
 * tests for an oversized head and for a 101 drive a decoder directly, because they need to act
 * between feeds.
 */
#include "QuillgateCore/http/HttpResponseDecoder.h"

#include <gtest/gtest.h>

namespace qg::http {
namespace {

// Collects what the callbacks deliver. Body pieces are joined, so the result is comparable however
// the decoder slices them, while heads and ends are counted, so a duplicate delivery shows up.
struct Outcome
{
    std::vector<HttpResponseHead> heads;
    std::string body;
    int ends = 0;
    std::string error;
    HeaderList trailers;
    // Stays false when the trailers callback does not run, so it can be checked for responses
    // without trailers too.
    bool trailersAfterEnd = false;
};

// Feeds `input` in the given pieces, then the end of input when `closeAfter`.
Outcome
decode(const std::string& method, const std::vector<std::string_view>& pieces, bool closeAfter)
{
    Outcome outcome;
    // The callbacks capture outcome by reference, so outcome is declared first and outlives the
    // decoder.
    HttpResponseDecoder decoder({
        [&](HttpResponseHead&& head) { outcome.heads.push_back(std::move(head)); },
        [&](std::string_view bytes) { outcome.body.append(bytes); },
        [&] { ++outcome.ends; },
        [&](HeaderList&& trailers) {
            // Sampled at the moment the trailers arrive: a nonzero count means the end was already
            // signalled, which is the wrong order.
            outcome.trailersAfterEnd = outcome.ends > 0;
            outcome.trailers = std::move(trailers);
        },
    });
    // Must come before the first feed, because the method affects the framing: the HEAD row
    // announces 1234 bytes and still completes with an empty body.
    decoder.expect(method);
    for (auto piece : pieces) {
        // The first failing piece ends the run, so later pieces are not fed and finish() is not
        // called after an error.
        if (auto status = decoder.feed(piece); !status) {
            outcome.error = status.error().message;
            return outcome;
        }
    }
    if (closeAfter) {
        // Stands for the peer closing the connection. It completes a body that has no length, but
        // not one cut short: with 5 of 10 announced bytes, ends stays 0. The error text comes from
        // feed() alone, so it stays empty there.
        decoder.finish();
    }
    return outcome;
}

struct Case
{
    const char* name;
    std::string method;
    std::string input;
    bool closeAfter;
    int status; // of the one head expected
    std::string body;
    int ends; // 1: complete, 0: cut off
    // Defaults to empty, so rows without trailers can leave it out and still be compared.
    HeaderList trailers{};
};

const std::vector<Case>& cases()
{
    // Built once and kept for the whole run, so the string views the test cuts from each input
    // stay valid.
    static const std::vector<Case> all = {
        {"length",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         false,
         200,
         "hello",
         1},
        {"chunked",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
         false,
         200,
         "abcde",
         1},
        {"chunked with trailer",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\n",
         false,
         200,
         "z",
         1,
         {{"X-T", "1"}}},
        // Trailer fields in wire order, an empty value among them; none of them in the head.
        {"chunked with trailers",
         "GET",
         "HTTP/1.1 200 OK\r\nTrailer: grpc-status\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nab\r\n0\r\ngrpc-status: 0\r\ngrpc-message:\r\nX-Sum: 9f\r\n\r\n",
         false,
         200,
         "ab",
         1,
         {{"grpc-status", "0"}, {"grpc-message", ""}, {"X-Sum", "9f"}}},
        {"runs to the close",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close",
         true,
         200,
         "until close",
         1},
        {"to the close, not yet closed",
         "GET",
         "HTTP/1.1 200 OK\r\n\r\nsome",
         false,
         200,
         "some",
         0},
        {"HEAD has no body despite the length",
         "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
         false,
         200,
         "",
         1},
        {"interim answers are skipped",
         "POST",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         false,
         201,
         "ok",
         1},
        {"204 with a length has no body",
         "GET",
         "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
         false,
         204,
         "",
         1},
        {"304 has no body",
         "GET",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
         false,
         304,
         "",
         1},
        {"length cut short",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
         true,
         200,
         "short",
         0},
        {"chunk cut short",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         true,
         200,
         "ab",
         0},
        {"bytes after the response are ignored",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxGARBAGE",
         false,
         200,
         "x",
         1},
        {"HTTP/1.0 answer", "GET", "HTTP/1.0 200 OK\r\n\r\nold", true, 200, "old", 1},
    };
    return all;
}

TEST(HttpResponseDecoder, DecodesWhateverTheSplit)
{
    for (const auto& c : cases()) {
        const std::string& in = c.input;
        // Whole, then cut once at every offset, then byte by byte.
        std::vector<std::vector<std::string_view>> splits;
        splits.push_back({in});
        // Starts at 1 and stops before the size, so neither piece is empty. With the whole and
        // bytewise runs, an input of n bytes gives n + 1 splits: 23 for the 22 bytes of the
        // HTTP/1.0 row.
        for (std::size_t i = 1; i < in.size(); ++i) {
            splits.push_back({std::string_view(in).substr(0, i), std::string_view(in).substr(i)});
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < in.size(); ++i) {
            bytes.push_back(std::string_view(in).substr(i, 1));
        }
        splits.push_back(bytes);
        for (const auto& pieces : splits) {
            Outcome got = decode(c.method, pieces, c.closeAfter);
            ASSERT_EQ(got.error, "") << c.name;
            // An assertion rather than an expectation, as heads[0] is read below. It also shows
            // that interim answers are not reported: the row with 100, 102 and 201 must yield one
            // head.
            ASSERT_EQ(got.heads.size(), 1u) << c.name << " in " << pieces.size() << " pieces";
            EXPECT_EQ(got.heads[0].status, c.status) << c.name;
            EXPECT_EQ(got.body, c.body) << c.name << " in " << pieces.size() << " pieces";
            EXPECT_EQ(got.ends, c.ends) << c.name << " in " << pieces.size() << " pieces";
            EXPECT_EQ(got.trailers, c.trailers) << c.name << " in " << pieces.size() << " pieces";
            EXPECT_FALSE(got.trailersAfterEnd) << c.name;
            for (const HTTPHeader& trailer : c.trailers)
                EXPECT_FALSE(got.heads[0].headers.first(trailer.name)) << c.name;
        }
    }
}

TEST(HttpResponseDecoder, KeepsReasonAndHeadersInWireOrder)
{
    // The two cookie fields differ only in the case of their names. They must remain separate
    // entries, in place and with their spelling kept.
    const std::string in = "HTTP/1.1 404 Not Here\r\nSet-Cookie: a=1\r\nX-Empty:\r\n"
                           "set-cookie: b=2\r\nContent-Length: 0\r\n\r\n";
    for (std::size_t i = 1; i < in.size(); ++i) {
        Outcome got = decode(
            "GET", {std::string_view(in).substr(0, i), std::string_view(in).substr(i)}, false);
        ASSERT_EQ(got.heads.size(), 1u);
        const auto& head = got.heads[0];
        EXPECT_EQ(head.reasonPhrase, "Not Here");
        EXPECT_EQ(head.headers,
                  (qg::HeaderList{{"Set-Cookie", "a=1"},
                                  {"X-Empty", ""},
                                  {"set-cookie", "b=2"},
                                  {"Content-Length", "0"}}));
        // A length of 0 completes the response with the head; no close is signalled here.
        EXPECT_EQ(got.ends, 1);
    }
}

// Input that must end the exchange with an error rather than a response.
TEST(HttpResponseDecoder, RefusesMalformedInput)
{
    const std::pair<const char*, std::string> bad[] = {
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n"},
        {"length and chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  continued\r\nContent-Length: 0\r\n\r\n"},
        {"space in a name", "HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n"},
    };
    for (const auto& [name, input] : bad) {
        // Offset 0 makes the first piece empty, so an empty read before the bad input is covered
        // as well.
        for (std::size_t i = 0; i < input.size(); ++i) {
            const std::string_view in(input);
            Outcome got = decode("GET", {in.substr(0, i), in.substr(i)}, true);
            EXPECT_NE(got.error.find("malformed HTTP response"), std::string::npos)
                << name << " cut at " << i;
            // The heads are not checked, because the bad chunk size follows a well-formed head
            // that may already have been delivered.
            EXPECT_EQ(got.ends, 0) << name;
        }
    }
}

TEST(HttpResponseDecoder, RefusesAnOversizedHeadAcrossReads)
{
    Outcome outcome;
    // The head never gets its closing blank line, so the other callbacks have nothing to report
    // and are left empty.
    HttpResponseDecoder decoder(
        {[&](HttpResponseHead&&) { outcome.heads.emplace_back(); }, {}, {}});
    decoder.expect("GET");
    ASSERT_TRUE(decoder.feed("HTTP/1.1 200 OK\r\n").ok());
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    bool failed = false;
    // Each line is 1012 bytes, so the limit must trip within about 202 kB. No single feed is
    // large; only a size counted across feeds can refuse this.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !decoder.feed(line).ok();
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(outcome.heads.empty());
}

// A 101 ends HTTP on the connection: whatever came behind its head, in that read or the next,
// is the new protocol's, byte for byte, wherever the reads split.
TEST(HttpResponseDecoder, HandsOverTheBytesBehindA101)
{
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\n\r\n";
    // The explicit length keeps the final zero byte, which construction from a plain C string
    // would drop.
    const std::string after = std::string("\x81\x05hello\x82\x00", 9);
    const std::string wire = head + after;
    // Both ends are included: split 0 makes the first read empty, and the full size puts
    // everything in it.
    for (std::size_t split = 0; split <= wire.size(); ++split) {
        SCOPED_TRACE(split);
        int heads = 0;
        int ends = 0;
        HttpResponseDecoder decoder({
            [&](HttpResponseHead&& h) {
                ++heads;
                EXPECT_EQ(h.status, 101);
            },
            [&](std::string_view) { ADD_FAILURE() << "a 101 has no body"; },
            [&] { ++ends; },
        });
        decoder.expect("GET");
        std::string handedOver;
        ASSERT_TRUE(decoder.feed(std::string_view(wire).substr(0, split)));
        // Taken after each read. Before the head is complete this must add nothing, or the final
        // comparison fails.
        handedOver += decoder.takeBytesAfterUpgrade();
        // True once the first read held the whole head. If it also held 3 bytes beyond, those came
        // from the decoder and the remaining 6 are appended directly; otherwise the second read
        // brings the rest of the head and all 9.
        if (ends == 1) {
            handedOver += wire.substr(split); // the next read goes to the new protocol
        } else {
            ASSERT_TRUE(decoder.feed(std::string_view(wire).substr(split)));
            handedOver += decoder.takeBytesAfterUpgrade();
        }
        EXPECT_EQ(heads, 1);
        EXPECT_EQ(ends, 1);
        // Equality rules out lost, repeated and reordered bytes at the seam between the decoder
        // and the new protocol.
        EXPECT_EQ(handedOver, after);
    }
}

} // namespace
} // namespace qg::http
