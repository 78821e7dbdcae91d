/*
 * Fixes the exact form of the JSON lines written for transaction events, along with the timestamp
 * and Base64 helpers they use. The helpers are checked in both directions against known values.
 * The event tests then change one sample transaction, turn it into a line, parse the line back and
 * compare keys and values, so a renamed, added or reordered key shows up as a failure.
 */
#include "QuillgateCore/model/TransactionJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qg {
namespace {

using namespace std::chrono;

// The split into seconds and milliseconds has to round toward the past. One millisecond before the
// epoch is then second -1 plus 999 ms, which prints as 23:59:59.999 of the day before; a division
// toward zero would give second 0 and -1 ms.
TEST(TransactionJson, TimestampsAreUtcCutToTheMillisecond)
{
    const TimePoint epoch{};
    const struct
    {
        TimePoint time;
        const char* expected;
    } cases[] = {
        {epoch, "1970-01-01T00:00:00.000Z"},
        // 2026-12-18 10:56:53, 999.999 ms: cut, not rounded up into the next second.
        {epoch + seconds(1797591413) + microseconds(999999), "2026-12-18T10:56:53.999Z"},
        {epoch + seconds(1797591413) + milliseconds(7), "2026-12-18T10:56:53.007Z"},
        // Before the epoch the cut goes down too, so the fields never turn negative.
        {epoch - milliseconds(1), "1969-12-31T23:59:59.999Z"},
        {epoch + seconds(951782400), "2000-02-29T00:00:00.000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isoTimestamp(c.time), c.expected);
}

TEST(TransactionJson, TimestampsAreReadInTheirIsoForms)
{
    // All accepted forms but two name this same instant. With an offset the zone is subtracted:
    // 11:56:53 at +01:00 and 05:26:53 at -0530 are both 10:56:53 UTC. The nine-digit fraction
    // keeps its nanoseconds, and the form without a fraction is 123 ms earlier.
    const TimePoint at = TimePoint{} + seconds(1797591413) + milliseconds(123);
    const struct
    {
        const char* text;
        std::optional<TimePoint> expected;
    } cases[] = {
        {"2026-12-18T10:56:53.123Z", at},
        {"2026-12-18T11:56:53.123+01:00", at},
        {"2026-12-18T05:26:53.123-0530", at},
        {"2026-12-18T10:56:53.123456789Z", at + microseconds(456) + nanoseconds(789)},
        {"2026-12-18T10:56:53Z", at - milliseconds(123)},
        {"2026-12-18T10:56:53.123", std::nullopt}, // no zone: whose local time?
        {"2026-02-30T10:56:53Z", std::nullopt},
        {"2026-12-18T24:00:00Z", std::nullopt},
        {"2026-12-18T10:56:53.Z", std::nullopt},
        {"2026-12-18T10:56:53Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseIsoTimestamp(c.text), c.expected) << c.text;
    // The round trip is exact only because this time has whole milliseconds; writing drops
    // anything finer.
    EXPECT_EQ(parseIsoTimestamp(isoTimestamp(at)), at);
}

TEST(TransactionJson, Base64MatchesTheStandardVectors)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\x00\xfe", 3), "/wD+"}, // high bytes and NUL are not text
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64Decode(out), in);
        // Where there is no padding, find gives npos and substr returns the whole text, so those
        // cases are decoded twice. "Zg==" becomes "Zg" and must still give "f".
        EXPECT_EQ(base64Decode(out.substr(0, out.find('='))), in) << "padding left out";
    }
    EXPECT_EQ(base64Decode("Zm9v\nYmFy"), "foobar") << "line breaks are skipped";
    // In turn: a lone character holds 6 bits and cannot make a byte, padding follows a complete
    // group, padding stands in the middle, a character is outside the alphabet, and there is one
    // padding sign too many.
    for (const char* bad : {"Z", "Zm9v=", "Zm=9v", "Zm9v!", "Zg==="})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64Encode(in), out) << in;
}

HTTPTransaction sampleTransaction()
{
    // The awkward values are deliberate inputs for the checks: a body with a NUL inside, which
    // needs the explicit length 3, a header byte that is not UTF-8, quotes in the rule name and an
    // id in lower case that is written in upper case.
    CapturedRequest request{"POST",
                            "https",
                            "api.shop.test",
                            8443,
                            "/cart?x=1",
                            HeaderList{{"Host", "api.shop.test:8443"}, {"X-Raw", "caf\xe9"}},
                            Bytes(std::string("a\0b", 3))};
    return HTTPTransaction(*Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                           TimePoint{} + milliseconds(1500),
                           request,
                           HTTPTransactionKind::mocked("Cart \"full\""),
                           "::1",
                           true);
}

TEST(TransactionJson, StartedEventHasEveryKeyInOrderAndNulls)
{
    const auto line = jsonLine(HTTPTransactionEvent::started(sampleTransaction()));
    // Each event is one line, so a line break inside it would split the event for a reader.
    ASSERT_EQ(line.find('\n'), std::string::npos);
    // ordered_json keeps the keys as they were written; plain nlohmann::json sorts them, and the
    // order check below would prove nothing.
    const auto json = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(json["event"], "started");
    const auto& t = json["transaction"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : t.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id",
                                        "startedAt",
                                        "completedAt",
                                        "request",
                                        "response",
                                        "kind",
                                        "state",
                                        "clientAddress",
                                        "isFocused"}));
    EXPECT_EQ(t["id"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(t["startedAt"], "1970-01-01T00:00:01.500Z");
    // Fields without a value are written as null, not left out, so the set of keys stays the same
    // for a transaction still in flight.
    EXPECT_TRUE(t["completedAt"].is_null());
    EXPECT_TRUE(t["response"].is_null());
    EXPECT_EQ(t["kind"],
              (nlohmann::ordered_json{{"type", "mocked"}, {"ruleName", "Cart \"full\""}}));
    EXPECT_EQ(t["state"], (nlohmann::ordered_json{{"type", "inFlight"}}));
    EXPECT_EQ(t["clientAddress"], "::1");
    EXPECT_EQ(t["isFocused"], true);
    EXPECT_EQ(t["request"]["port"], 8443);
    EXPECT_EQ(t["request"]["path"], "/cart?x=1");
    EXPECT_EQ(t["request"]["body"], "YQBi");
    // A header byte that is not UTF-8 becomes U+FFFD instead of breaking the line.
    EXPECT_EQ(t["request"]["headers"][1],
              (nlohmann::ordered_json{{"name", "X-Raw"}, {"value", "caf\xef\xbf\xbd"}}));
}

// "protocol" is written only for HTTP/2: HTTP/1.1 lines keep the shape above to the byte.
TEST(TransactionJson, ProtocolAppearsOnlyForHttp2AtTheEnd)
{
    HTTPTransaction t = sampleTransaction();
    const std::string http11 = jsonLine(HTTPTransactionEvent::started(t));
    EXPECT_EQ(http11.find("\"protocol\""), std::string::npos) << http11;
    t.protocol = kHttp2Protocol;
    // The result is a copy of the inner object. Binding a reference instead would leave it
    // dangling once the parsed document is gone at the end of the statement.
    const auto json =
        nlohmann::ordered_json::parse(jsonLine(HTTPTransactionEvent::started(t)))["transaction"];
    EXPECT_EQ(json.back(), "HTTP/2");
    EXPECT_EQ(std::prev(json.end()).key(), "protocol");
}

// A body streamed to the session: the line says how large it was and where the rest is, so a
// script never takes the first bytes for the whole; other responses keep their keys.
TEST(TransactionJson, AStreamedBodyGivesItsSizeAndWhetherTheSessionHasIt)
{
    struct Case
    {
        const char* name;
        // With a value, it says whether the session kept the body.
        std::optional<bool> kept; // nothing: not streamed
        // The expected bodySize. A refused body reports 5, the length of the captured "first", and
        // not the 1000000 bytes that were streamed. The value is not read when nothing was
        // streamed.
        std::uint64_t size;
    };
    const Case cases[] = {
        {"not streamed", std::nullopt, 5},
        {"in the session", true, 1'000'000},
        {"refused by the session", false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPTransaction t = sampleTransaction();
        // The last argument marks the body as truncated, which is so only for the refused body:
        // value_or(true) makes the unstreamed case count as whole.
        t.response = CapturedResponse{200, "OK", {}, Bytes("first"), !c.kept.value_or(true)};
        if (c.kept) {
            auto streamed = std::make_shared<StreamedBody>();
            streamed->size = 1'000'000;
            streamed->kept = *c.kept;
            t.response->streamed = std::move(streamed);
        }
        const auto json = nlohmann::ordered_json::parse(
            jsonLine(HTTPTransactionEvent::updated(t)))["transaction"]["response"];
        EXPECT_EQ(json["body"], base64Encode("first"));
        // The two keys come and go together, so their presence alone tells a script that the body
        // was streamed.
        EXPECT_EQ(json.contains("bodySize"), c.kept.has_value());
        EXPECT_EQ(json.contains("bodyInSession"), c.kept.has_value());
        if (c.kept) {
            EXPECT_EQ(json["bodySize"], c.size);
            EXPECT_EQ(json["bodyInSession"], *c.kept);
        }
    }
}

TEST(TransactionJson, UpdatedEventCarriesResponseAndFailure)
{
    auto t = sampleTransaction();
    t.kind = HTTPTransactionKind::live();
    // The start is at 1.500 s after the epoch, so 250 ms later is the 1.750 expected below.
    t.completedAt = t.startedAt + milliseconds(250);
    t.response = CapturedResponse{
        502, "Bad Gateway", HeaderList{{"Content-Length", "3"}}, Bytes("abc"), true};
    t.state = HTTPTransactionState::failed("Could not reach server: refused");
    const auto json = nlohmann::json::parse(jsonLine(HTTPTransactionEvent::updated(t)));
    EXPECT_EQ(json["event"], "updated");
    EXPECT_EQ(json["transaction"]["completedAt"], "1970-01-01T00:00:01.750Z");
    EXPECT_EQ(json["transaction"]["kind"], (nlohmann::json{{"type", "live"}}));
    EXPECT_EQ(json["transaction"]["state"],
              (nlohmann::json{{"type", "failed"}, {"message", "Could not reach server: refused"}}));
    // Comparing the whole object also proves that a response that was not streamed gets no further
    // keys. Key order does not matter here, since this json type sorts them.
    EXPECT_EQ(json["transaction"]["response"],
              (nlohmann::json{{"statusCode", 502},
                              {"reasonPhrase", "Bad Gateway"},
                              {"headers", {{{"name", "Content-Length"}, {"value", "3"}}}},
                              {"body", "YWJj"},
                              {"bodyTruncated", true}}));
}

} // namespace
} // namespace qg
