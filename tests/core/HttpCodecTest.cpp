/*
 * Drives the HTTP request decoder and the response encoder with fixed inputs and compares the
 * outcome as text. On the decoder side, a table of inputs goes through decode(), which feeds the
 * bytes in chosen pieces while a listener turns the events into one log string; the same input
 * must give the same log, stop reason and leftover bytes however it is cut. On the encoder side,
 * request methods are announced first, then encode() runs head, body and end in that order and
 * joins the output. Answers are matched to announced requests in order, so the order of those
 * calls decides the framing.
 */
#include "QuillgateCore/http/HttpRequestDecoder.h"
#include "QuillgateCore/http/HttpResponseEncoder.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using qg::http::HttpRequestDecoder;
using qg::http::HttpRequestHead;
using Stop = HttpRequestDecoder::Stop;

// Writes every decoder event into one log line, so that two ways of feeding the same bytes can
// be compared as text. Body pieces are joined: how the body is cut is not part of the result.
struct LogListener : HttpRequestDecoder::Listener
{
    // Grows over the whole life of the decoder and is not reset between requests, so pipelined
    // requests appear one after another in the order they were parsed.
    std::string log;
    // When set, onRequestEnd asks the decoder to stop after each request, which makes feed()
    // return Stop::paused with input possibly left over.
    bool pauseAfterEach = false;

    void onRequestHead(HttpRequestHead head) override
    {
        // Writes the head as, for example, "[GET /1 1.1 {Host=a}]". The closing bracket comes
        // after the headers, so a request without headers gives "[GET /2 1.0]".
        log += "[" + head.method + " " + head.target + " " + std::to_string(head.versionMajor) +
               "." + std::to_string(head.versionMinor);
        // Headers are written in the order and letter case in which the decoder delivers them,
        // duplicates included, so a decoder that sorted, merged or lowercased them would change
        // the log.
        for (const auto& h : head.headers)
            log += " {" + h.name + "=" + h.value + "}";
        log += "]";
    }
    void onRequestBody(std::string_view bytes) override
    {
        // A closing parenthesis at the end can only come from an earlier body piece of the same
        // request, because a head ends in "]" and a finished request in "<end>". It is taken off
        // so the new bytes join the old ones: "(hello)" followed by " world" becomes "(hello
        // world)".
        if (log.empty() || log.back() != ')')
            log += "(";
        else
            log.pop_back();
        log.append(bytes);
        log += ")";
    }
    bool onRequestEnd() override
    {
        // Logged before the answer is returned, so a pause leaves the finished request complete in
        // the log.
        log += "<end>";
        // True lets the decoder go on to the next pipelined request; false makes it pause here.
        return !pauseAfterEach;
    }
};

// What one run of decode() leaves behind, in a form that can be compared field by field between
// two ways of cutting the same input.
struct Decoded
{
    std::string log;
    // Holds the result of the latest feed(). A pause does not stay here, since decode() feeds
    // again after it and overwrites the value.
    Stop stop = Stop::needMore;
    std::string rest; // bytes after a CONNECT head
};

// The decoder gave up on the connection: nothing after this is parsed.
bool refused(Stop stop)
{
    // The other stops used here, needMore, paused and upgraded, are normal outcomes. decode()
    // relies on this split to know when to give up, and the table test to know how strictly to
    // compare the log.
    return stop == Stop::malformed || stop == Stop::headTooLarge ||
           stop == Stop::versionNotSupported;
}

// Feeds the input in pieces cut at the given offsets, re-feeding what a pause left over, the
// way the connection handler does.
Decoded decode(std::string_view input,
               std::vector<std::size_t> cuts,
               std::size_t maxHead,
               bool pauseAfterEach = false)
{
    // Declared before the decoder that calls it, so it is destroyed after it.
    LogListener listener;
    listener.pauseAfterEach = pauseAfterEach;
    HttpRequestDecoder decoder(listener, maxHead);
    Decoded out;
    // The end of the input is the last cut, so an empty list means one single feed. The cuts must
    // be ascending and lie within the input, because each piece is the range from the previous cut
    // to this one and its length is an unsigned difference.
    cuts.push_back(input.size());
    std::size_t from = 0;
    std::string carried;
    for (std::size_t cut : cuts) {
        std::string piece = carried + std::string(input.substr(from, cut - from));
        carried.clear();
        // Moved on before feeding, so from already marks the start of the bytes not yet handed
        // over when the upgrade branch below needs them.
        from = cut;
        // One piece may hold several requests, and with pausing on each of them ends a feed()
        // early, so the piece is fed again until the decoder stops for another reason.
        while (true) {
            auto outcome = decoder.feed(piece);
            out.stop = outcome.stop;
            if (outcome.stop == Stop::paused) {
                // Drops only the bytes the decoder used. If the pause fell on the last byte, the
                // next feed() gets an empty piece; that extra call replaces paused with the
                // decoder's resting state, which makes paused and unpaused runs comparable.
                piece.erase(0, outcome.consumed);
                continue;
            }
            if (outcome.stop == Stop::upgraded) {
                // The bytes after the CONNECT head may be spread over this piece and the later
                // ones. With a 37-byte head and a cut at 40, this line adds 3 bytes and the next
                // one the 7 from offset 40, which gives the same 10 as an uncut run.
                out.rest += piece.substr(outcome.consumed);
                // Later pieces belong to the tunnel too.
                out.rest += std::string(input.substr(from));
                out.log = listener.log;
                return out;
            }
            break;
        }
        // Leaves the loop over the pieces, so a refused decoder is not fed again and stop keeps
        // the reason for the refusal.
        if (refused(out.stop))
            break;
    }
    out.log = listener.log;
    return out;
}

// One row of the decoder table: an input and the outcome it must have for every way of cutting it.
struct DecoderCase
{
    // Printed with a failed check, since all rows run inside the same test.
    const char* name;
    // Raw bytes. An input with a NUL inside needs the string constructor with an explicit length,
    // or it would end at the NUL; the CONNECT row passes 47, which is 37 bytes of head and 10 for
    // the tunnel.
    std::string input;
    Stop stop;
    // Expected log in LogListener's notation. For a refused input it is the beginning the log must
    // have, otherwise the whole log.
    std::string log;
    std::string rest;
    // Rows that leave this out run with the decoder's own default; the rows about limits set 100,
    // so that short inputs can cross it.
    std::size_t maxHead = HttpRequestDecoder::kDefaultMaxHeadBytes;
};

std::vector<DecoderCase> decoderCases()
{
    // With the limit at 100, the row that passes has a head of 83 bytes and the one refused a head
    // of 143. The trailer row that passes has a 92-byte head and 55 bytes of trailers: 147
    // together, but each under the limit by itself. In the chunk extension rows, a chunk-size line
    // of 4008 characters still passes, while one of 4104 is refused.
    return {
        {"plain GET keeps header order, case and duplicates",
         "GET http://a.test/x?y HTTP/1.1\r\nHost: a.test\r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n",
         Stop::needMore,
         "[GET http://a.test/x?y 1.1 {Host=a.test} {X-Dup=1} {x-dup=2}]<end>",
         ""},
        {"Content-Length body",
         "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
         Stop::needMore,
         "[POST / 1.1 {Content-Length=11}](hello world)<end>",
         ""},
        {"chunked body with an extension and a trailer is de-chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n "
         "world\r\n0\r\nT: v\r\n\r\n",
         Stop::needMore,
         "[POST / 1.1 {Transfer-Encoding=chunked}](hello world)<end>",
         ""},
        {"two pipelined requests",
         "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.0\r\n\r\n",
         Stop::needMore,
         "[GET /1 1.1 {Host=a}]<end>[GET /2 1.0]<end>",
         ""},
        {"empty value and trailing whitespace",
         "GET / HTTP/1.1\r\nX-Empty:\r\nX-Pad: v \t\r\n\r\n",
         Stop::needMore,
         "[GET / 1.1 {X-Empty=} {X-Pad=v}]<end>",
         ""},
        {"CONNECT in HTTP/1.0 without Host; the bytes after the head are the tunnel's",
         std::string("CONNECT example.test:443 HTTP/1.0\r\n\r\n\x16\x03\x01\x00\x05hello", 47),
         Stop::upgraded,
         "[CONNECT example.test:443 1.0]<end>",
         std::string("\x16\x03\x01\x00\x05hello", 10)},
        {"an Upgrade request on another method is parsed on as plain HTTP",
         "GET /ws HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nGET /next "
         "HTTP/1.1\r\n\r\n",
         Stop::needMore,
         "[GET /ws 1.1 {Connection=upgrade} {Upgrade=websocket}]<end>[GET /next 1.1]<end>",
         ""},
        {"folded header line is refused",
         "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n",
         Stop::malformed,
         "",
         ""},
        {"folded line with a tab, after a good request",
         "GET /ok HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\tx\r\n\r\n",
         Stop::malformed,
         "[GET /ok 1.1]<end>",
         ""},
        {"bare LF line ends are refused", "GET / HTTP/1.1\nHost: a\n\n", Stop::malformed, "", ""},
        {"Content-Length together with Transfer-Encoding is refused",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Stop::malformed,
         "",
         ""},
        {"not HTTP at all",
         "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
         Stop::malformed,
         "",
         ""},
        {"a head under the limit passes",
         "GET / HTTP/1.1\r\nX: " + std::string(60, 'a') + "\r\n\r\n",
         Stop::needMore,
         "[GET / 1.1 {X=" + std::string(60, 'a') + "}]<end>",
         "",
         100},
        {"a head over the limit is refused wherever the reads cut it",
         "GET / HTTP/1.1\r\nX: " + std::string(120, 'a') + "\r\n\r\n",
         Stop::headTooLarge,
         "",
         "",
         100},
        {"an endless head is refused",
         "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'),
         Stop::headTooLarge,
         "",
         "",
         100},
        // Trailer fields are dropped, and their section has the head's limit of its own: head
        // and trailers together may pass it.
        {"trailers under the limit pass, after a head near it",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX: " + std::string(40, 'h') +
             "\r\n\r\n3\r\nabc\r\n0\r\nT1: " + std::string(40, 't') + "\r\nT2: v\r\n\r\n",
         Stop::needMore,
         "[POST / 1.1 {Transfer-Encoding=chunked} {X=" + std::string(40, 'h') + "}](abc)<end>",
         "",
         100},
        {"a trailer section over the limit is refused wherever the reads cut it",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: " +
             std::string(120, 't') + "\r\n\r\n",
         Stop::headTooLarge,
         "[POST / 1.1 {Transfer-Encoding=chunked}](abc)",
         "",
         100},
        {"an endless trailer section of short lines is refused",
         [] {
             // The zero-size chunk ends the body, so everything appended after it is read as
             // trailers.
             std::string input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
             // Each line is only 8 bytes, but 20 of them make 160, over the limit of 100. The
             // refusal must therefore come from the running total and not from the length of a
             // single line.
             for (int i = 0; i < 20; ++i)
                 input += "X-T: v\r\n";
             // The blank line that would close the trailers is left out, so the decoder has to
             // refuse while the section is still open instead of waiting for its end.
             return input;
         }(),
         Stop::headTooLarge,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         "",
         100},
        // Chunk extensions are skipped, but read to the letter: a quoted value may hold
        // quoted-pairs, and nothing may end its line early or run on without bound.
        {"a quoted extension value with an escaped quote and a semicolon",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;foo=\"b;a\\\"r\"\r\nhello\r\n0"
         "\r\n\r\n",
         Stop::needMore,
         "[POST / 1.1 {Transfer-Encoding=chunked}](hello)<end>",
         ""},
        {"a quoted extension value ending in an escaped backslash",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\\\\\"\r\nhello\r\n0\r\n\r\n",
         Stop::needMore,
         "[POST / 1.1 {Transfer-Encoding=chunked}](hello)<end>",
         ""},
        {"several extensions per line, quoted, bare and token, on every chunk, then the next "
         "request",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;a=\"\\\"\";d;c=\"x\\\ty\\ \\\\\";b=tok\r\nhello\r\n"
         "3;e=\"\\\xe9\xe9\";f=\"\"\r\n!!!\r\n"
         "0;last=\"\\;\"\r\nT: v\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
         Stop::needMore,
         "[POST / 1.1 {Transfer-Encoding=chunked}](hello!!!)<end>[GET /next 1.1]<end>",
         ""},
        {"a quoted extension value just under the line limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"" + std::string(4000, 'q') +
             "\\\"\"\r\nhello\r\n0\r\n\r\n",
         Stop::needMore,
         "[POST / 1.1 {Transfer-Encoding=chunked}](hello)<end>",
         ""},
        {"a bare CR in a quoted extension value is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\ry\"\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a bare LF in a quoted extension value is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a quoted extension value that runs into the line end is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"xy\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a backslash before the line end is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\\\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a second chunk's bad quoted value is refused after the first chunk's body",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\"ok\"\r\nhi\r\n"
         "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}](hi)",
         ""},
        // After the closing quote llhttp takes over again with what it expects there.
        {"bytes right after a closing quote are refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\"y\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a quote where an extension name belongs is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a;\"x\"\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a quoted extension value over the line limit is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"" + std::string(4100, 'q') +
             "\"\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a token extension value over the line limit is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=" + std::string(4100, 't') +
             "\r\nhello\r\n0\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"many short extensions over the line limit are refused",
         [] {
             // Stops right after the chunk size, so that the extensions added below belong to the
             // same chunk-size line.
             std::string input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5";
             // The size counts the whole input, of which 48 bytes come before the first extension.
             // Each round adds 7, so the loop ends after 594 rounds at 4206 bytes, with 4158 of
             // them extensions. Every name and value is tiny, so only a limit that sums over the
             // line can catch this.
             while (input.size() < 4200)
                 input += ";n;q=\"\"";
             // The rest is a well-formed chunk and end, which leaves the length of the extensions
             // as the reason for the refusal.
             return input + "\r\nhello\r\n0\r\n\r\n";
         }(),
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"a header line without a name is refused",
         "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n",
         Stop::malformed,
         "",
         ""},
        {"a trailer line without a name is refused",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n: b\r\n\r\n",
         Stop::malformed,
         "[POST / 1.1 {Transfer-Encoding=chunked}]",
         ""},
        {"two Host lines are refused, whatever their case",
         "GET / HTTP/1.1\r\nHost: a.test\r\nX: y\r\nhOST: b.test\r\n\r\n",
         Stop::malformed,
         "",
         ""},
        {"one Host in each of two requests",
         "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: b\r\n\r\n",
         Stop::needMore,
         "[GET /1 1.1 {Host=a}]<end>[GET /2 1.1 {Host=b}]<end>",
         ""},
        {"HTTP/2.0 in a request line",
         "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
         Stop::versionNotSupported,
         "",
         ""},
        {"HTTP/1.2 in a request line", "GET / HTTP/1.2\r\n\r\n", Stop::versionNotSupported, "", ""},
        {"HTTP/0.9 in a request line", "GET / HTTP/0.9\r\n\r\n", Stop::versionNotSupported, "", ""},
        {"a version llhttp refuses itself",
         "GET / HTTP/11.1\r\n\r\n",
         Stop::versionNotSupported,
         "",
         ""},
        {"another version after a good request",
         "GET /ok HTTP/1.1\r\n\r\nPOST / HTTP/3.0\r\nContent-Length: 2\r\n\r\nhi",
         Stop::versionNotSupported,
         "[GET /ok 1.1]<end>",
         ""},
    };
}

// Runs each row uncut, then cut in two at every inner offset, then byte by byte with pauses. The
// uncut run is checked against the table and then serves as the reference for the others, so a
// wrong table entry shows up once and not at every offset.
TEST(HttpRequestDecoder, SameEventsWhereverTheInputIsSplit)
{
    for (const auto& c : decoderCases()) {
        const auto whole = decode(c.input, {}, c.maxHead);
        EXPECT_EQ(whole.stop, c.stop) << c.name;
        // A refused input only has to begin with the expected log, because the table does not fix
        // which events may still come out before the refusal. A log that is too short still fails,
        // as substr then returns less than c.log.
        if (!refused(c.stop))
            EXPECT_EQ(whole.log, c.log) << c.name;
        else
            EXPECT_EQ(whole.log.substr(0, c.log.size()), c.log) << c.name;
        // Empty except after a CONNECT, where the bytes behind the head must come back untouched.
        EXPECT_EQ(whole.rest, c.rest) << c.name;

        // Starting at 1 and ending before the size keeps both pieces non-empty. The cut passes
        // through every token, including between CR and LF, inside chunk sizes and between a
        // backslash and the character it escapes.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            const auto split = decode(c.input, {cut}, c.maxHead);
            EXPECT_EQ(split.stop, whole.stop) << c.name << " split at " << cut;
            // Here the logs must match completely, also for refused inputs: where the cut falls
            // must not change which events come before a refusal.
            EXPECT_EQ(split.log, whole.log) << c.name << " split at " << cut;
            EXPECT_EQ(split.rest, whole.rest) << c.name << " split at " << cut;
        }
        // One byte at a time, pausing after every request.
        std::vector<std::size_t> everyByte;
        // Lists every inner offset; decode() adds the end itself, so each piece is exactly one
        // byte.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut)
            everyByte.push_back(cut);
        const auto bytewise = decode(c.input, everyByte, c.maxHead, true);
        // The listener asks for a pause at the end of a CONNECT as well, yet the run must still
        // end as upgraded with the tunnel bytes in rest.
        EXPECT_EQ(bytewise.stop, whole.stop) << c.name << " byte by byte";
        EXPECT_EQ(bytewise.log, whole.log) << c.name << " byte by byte";
        EXPECT_EQ(bytewise.rest, whole.rest) << c.name << " byte by byte";
    }
}

// Checks the pause contract directly, without decode(), which would hide paused by feeding again.
TEST(HttpRequestDecoder, PausesAtTheEndOfARequestAndResumesWithTheRest)
{
    LogListener listener;
    listener.pauseAfterEach = true;
    HttpRequestDecoder decoder(listener);
    const std::string input = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
    auto first = decoder.feed(input);
    ASSERT_EQ(first.stop, Stop::paused);
    // The first request is 19 bytes long, so consumed must be 19: the blank line is included and
    // nothing of the second request is.
    EXPECT_EQ(first.consumed, input.find("GET /2"));
    EXPECT_EQ(listener.log, "[GET /1 1.1]<end>");
    // The caller has to pass the unread bytes again, and the same decoder must go on from there as
    // at the start of a new request.
    auto second = decoder.feed(std::string_view(input).substr(first.consumed));
    // The second request ends exactly with the input, and the stop is still paused, not needMore:
    // the listener's wish counts even when no bytes are left.
    EXPECT_EQ(second.stop, Stop::paused);
    EXPECT_EQ(listener.log, "[GET /1 1.1]<end>[GET /2 1.1]<end>");
}

TEST(HttpRequestDecoder, TheDefaultHeadLimitIs64KiB)
{
    LogListener listener;
    HttpRequestDecoder decoder(listener);
    std::string head = "GET / HTTP/1.1\r\n";
    while (head.size() < 64 * 1024)
        head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    head += "\r\n";
    EXPECT_EQ(decoder.feed(head).stop, Stop::headTooLarge);

    LogListener small;
    // A new decoder and listener, because the first decoder has refused its input and would not
    // start over.
    HttpRequestDecoder fits(small);
    std::string ok = "GET / HTTP/1.1\r\n";
    // Ends after 549 filler lines; with the blank line the head is 61506 bytes, about 4 KiB below
    // the limit.
    while (ok.size() < 60 * 1024)
        ok += "X-Filler: " + std::string(100, 'f') + "\r\n";
    ok += "\r\n";
    EXPECT_EQ(fits.feed(ok).stop, Stop::needMore);
    // needMore alone would also be the answer to a head that is still incomplete, so the end event
    // is what proves the request was accepted.
    EXPECT_NE(small.log.find("<end>"), std::string::npos);
}

// ---- Response encoder ----

struct EncoderCase
{
    const char* name;
    std::vector<std::string> methods; // requests read so far
    // Goes to the encoder as an origin might send it, including framing headers that must not
    // reach the client.
    qg::http::HttpResponseHead head;
    // Each element is a separate encodeBody() call. Some rows give a body where none may be sent,
    // to check that the encoder drops it.
    std::vector<std::string> body;
    // The complete output: status line, headers, framed body and end marker.
    std::string expected;
    bool http10 = false;      // the requests read were HTTP/1.0
    bool endsAtClose = false; // the connection must close after the body
};

// Produces one whole answer in the order the encoder needs: head, body pieces, end. The head comes
// first because it settles the framing that the other two follow.
std::string encode(qg::http::HttpResponseEncoder& encoder,
                   const qg::http::HttpResponseHead& head,
                   const std::vector<std::string>& body)
{
    std::string out = encoder.encodeHead(head);
    std::vector<qg::Bytes> pieces;
    for (const auto& chunk : body)
        encoder.encodeBody(qg::Bytes(chunk), pieces);
    // Joined without looking at the borders, so the tests fix the bytes sent but not how many
    // pieces the encoder makes of them.
    for (const auto& piece : pieces)
        out += piece.view();
    // Adds the final "0\r\n\r\n" for a chunked body; in the expected outputs with other framing
    // nothing follows the body.
    out += encoder.encodeEnd();
    return out;
}

// Checks how request method, request version, status code and headers together decide the framing
// of one answer.
TEST(HttpResponseEncoder, FramesEachAnswerForItsRequest)
{
    // The body {"hello", "", "!"} holds an empty piece on purpose. In chunked coding a chunk of
    // size zero means the end, so the empty piece must leave no trace: the output has chunks of 5
    // and 1 and a single end marker. Where HTTP/1.0 meets a body without a length, the same pieces
    // come out as plain "hello!".
    const std::vector<EncoderCase> cases = {
        {"Content-Length wins over Transfer-Encoding",
         {"GET"},
         {200, "OK", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}},
         {"he", "llo"},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"neither: chunked is added",
         {"GET"},
         {200, "OK", {{"X", "y"}}},
         {"hello", "", "!"},
         "HTTP/1.1 200 OK\r\nX: y\r\ntransfer-encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n"},
        {"HEAD keeps the length and sends no body",
         {"HEAD"},
         {200, "OK", {{"Content-Length", "5"}}},
         {"hello"},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
        {"2xx to CONNECT has no framing and no body",
         {"CONNECT"},
         {200,
          "Connection Established",
          {{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}}},
         {"x"},
         "HTTP/1.1 200 Connection Established\r\n\r\n"},
        {"502 to CONNECT is framed normally",
         {"CONNECT"},
         {502, "Bad Gateway", {{"Content-Length", "4"}}},
         {"nope"},
         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 4\r\n\r\nnope"},
        {"204 loses its framing headers",
         {"GET"},
         {204, "No Content", {{"Content-Length", "3"}, {"A", "b"}}},
         {"abc"},
         "HTTP/1.1 204 No Content\r\nA: b\r\n\r\n"},
        {"304 loses its framing headers",
         {"GET"},
         {304, "Not Modified", {{"Transfer-Encoding", "chunked"}}},
         {},
         "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"an unknown code keeps an empty phrase",
         {"GET"},
         {299, "", {{"Content-Length", "0"}}},
         {},
         "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
        {"no request read (a refusal before any head) is framed normally",
         {},
         {431, "Request Header Fields Too Large", {{"Content-Length", "2"}}},
         {"no"},
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 2\r\n\r\nno"},
        // An HTTP/1.0 client knows no chunked coding: a body without a length ends at the close.
        {"to HTTP/1.0, neither: the body as it comes, then the close",
         {"GET"},
         {200, "OK", {{"X", "y"}}},
         {"hello", "", "!"},
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: close\r\n\r\nhello!",
         true,
         true},
        {"to HTTP/1.0, the origin's chunked coding goes",
         {"GET"},
         {200, "OK", {{"Transfer-Encoding", "chunked"}, {"X", "y"}}},
         {"hello"},
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: close\r\n\r\nhello",
         true,
         true},
        {"to HTTP/1.0, a Connection header there already is not repeated",
         {"GET"},
         {200, "OK", {{"Connection", "close"}}},
         {"hello"},
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
         true,
         true},
        {"to HTTP/1.0, a length frames the body and keeps the connection",
         {"GET"},
         {200, "OK", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}},
         {"hello"},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         true,
         false},
        {"to HTTP/1.0, HEAD without a length sends neither chunked nor a close",
         {"HEAD"},
         {200, "OK", {{"X", "y"}}},
         {"hello"},
         "HTTP/1.1 200 OK\r\nX: y\r\n\r\n",
         true,
         false},
        {"to HTTP/1.0, 204 has no body to end",
         {"GET"},
         {204, "No Content", {}},
         {},
         "HTTP/1.1 204 No Content\r\n\r\n",
         true,
         false},
    };
    for (const auto& c : cases) {
        // A new encoder for each row, so that no announced request or framing state carries over
        // from the row before.
        qg::http::HttpResponseEncoder encoder;
        // Requests must be announced before the answer is encoded. The row without methods skips
        // this and covers an answer sent before any request head was read.
        for (const auto& m : c.methods)
            encoder.requestMethod(m, c.http10);
        EXPECT_EQ(encode(encoder, c.head, c.body), c.expected) << c.name;
        // Asked after the answer is encoded, since the result depends on the framing chosen for
        // it. It is true only where an HTTP/1.0 request gets a body without a length; HEAD and 204
        // have no body to delimit.
        EXPECT_EQ(encoder.bodyEndsAtClose(), c.endsAtClose) << c.name;
    }
}

TEST(HttpResponseEncoder, EachAnswerIsFramedForItsRequestsVersion)
{
    qg::http::HttpResponseEncoder encoder;
    // Both requests are announced before either is answered, as with pipelining, so the encoder
    // has to keep the version with each request and not just the latest one.
    encoder.requestMethod("GET", false);
    encoder.requestMethod("GET", true);
    EXPECT_EQ(encode(encoder, {200, "OK", {}}, {"a"}),
              "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
    // Still false although an HTTP/1.0 request is already waiting: the answer refers to the
    // response just encoded.
    EXPECT_FALSE(encoder.bodyEndsAtClose());
    // An informational answer in between does not use up the HTTP/1.0 request.
    EXPECT_EQ(encode(encoder, {100, "Continue", {}}, {}), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(encode(encoder, {200, "OK", {}}, {"b"}),
              "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nb");
    // The second answer has no length and no chunks, so its single body byte "b" can only be ended
    // by closing the connection.
    EXPECT_TRUE(encoder.bodyEndsAtClose());
}

// The two final answers are given identical input, so any difference in their output comes from
// the request each is paired with.
TEST(HttpResponseEncoder, PairsFinalResponsesWithTheOldestRequest)
{
    qg::http::HttpResponseEncoder encoder;
    encoder.requestMethod("HEAD");
    encoder.requestMethod("GET");
    // An informational answer does not use up the HEAD.
    EXPECT_EQ(encode(encoder, {100, "Continue", {}}, {}), "HTTP/1.1 100 Continue\r\n\r\n");
    // Paired with the HEAD: the length stays in the head, and the body "hi" is dropped.
    EXPECT_EQ(encode(encoder, {200, "OK", {{"Content-Length", "2"}}}, {"hi"}),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    // The HEAD is used up by now, so the same answer belongs to the GET and carries its body.
    EXPECT_EQ(encode(encoder, {200, "OK", {{"Content-Length", "2"}}}, {"hi"}),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

} // namespace
