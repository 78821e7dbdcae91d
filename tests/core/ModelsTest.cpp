#include "QuillgateCore/model/Models.h"

#include "ModelHashing.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/ModelsJson.h"
#include "Requests.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unordered_set>

using namespace qg;
using nlohmann::json;

namespace {

using qg::test::capturedGet;

MockRule sampleRule()
{
    return MockRule{*Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
                    "Users — ünïcode",
                    true,
                    "POST",
                    "api.shop.test/users/*",
                    201,
                    HeaderList{{"Content-Type", "application/json"}, {"X-A", "1"}, {"X-A", "2"}},
                    "{\"ok\":true}",
                    1500};
}

} // namespace

TEST(CapturedRequestTest, DerivedUrls)
{
    struct Case
    {
        CapturedRequest request;
        bool isDefaultPort;
        std::string url;
        std::string withoutQuery;
    };
    const Case cases[] = {
        // http on its default port: no port written.
        {capturedGet("http", "shop.test", 80, "/a?b=1"),
         true,
         "http://shop.test/a?b=1",
         "http://shop.test/a"},
        {capturedGet("http", "shop.test", 8080, "/"),
         false,
         "http://shop.test:8080/",
         "http://shop.test:8080/"},
        {capturedGet("https", "shop.test", 443, "/x"),
         true,
         "https://shop.test/x",
         "https://shop.test/x"},
        // https on 80 is not a default port.
        {capturedGet("https", "shop.test", 80, "/x"),
         false,
         "https://shop.test:80/x",
         "https://shop.test:80/x"},
        // The scheme is compared exactly.
        {capturedGet("HTTP", "shop.test", 80, "/"),
         false,
         "HTTP://shop.test:80/",
         "HTTP://shop.test:80/"},
        // Cut before the first of two "?".
        {capturedGet("http", "h", 80, "/p?a=1?b=2"), true, "http://h/p?a=1?b=2", "http://h/p"},
        // A path that starts with "?" contributes nothing.
        {capturedGet("http", "h", 80, "?q"), true, "http://h?q", "http://h"},
        // Tunnel: empty path; IPv6 host as given.
        {capturedGet("https", "::1", 8443, ""), false, "https://::1:8443", "https://::1:8443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.request.isDefaultPort(), c.isDefaultPort);
        EXPECT_EQ(c.request.urlString(), c.url);
        EXPECT_EQ(c.request.urlWithoutQuery(), c.withoutQuery);
    }
}

TEST(HeaderListTest, FirstAndRemovingAllIgnoreCase)
{
    HeaderList headers{{"Content-Type", "text/plain"},
                       {"X-Trace", "1"},
                       {"CONTENT-type", "second"},
                       {"Ärger", "umlaut"}};
    EXPECT_EQ(headers.first("content-type"), "text/plain");
    EXPECT_EQ(headers.first("x-trace"), "1");
    EXPECT_EQ(headers.first("ärger"), "umlaut");
    EXPECT_EQ(headers.first("missing"), std::nullopt);
    // A name that is a prefix of another is a different name.
    EXPECT_EQ(headers.first("Content"), std::nullopt);

    HeaderList removed = headers.removingAll("content-TYPE");
    EXPECT_EQ(removed, (HeaderList{{"X-Trace", "1"}, {"Ärger", "umlaut"}}));
    EXPECT_EQ(headers.removingAll("absent"), headers);
    EXPECT_EQ(headers.size(), 4u) << "removingAll must not change the original";
}

TEST(HTTPTransactionTest, ConstructorStartsInFlight)
{
    auto start = TimePoint(std::chrono::milliseconds(1'700'000'000'000));
    HTTPTransaction t(Uuid::random(),
                      start,
                      capturedGet("http", "h", 80, "/"),
                      HTTPTransactionKind::mocked("Rule"),
                      "127.0.0.1",
                      true);
    EXPECT_FALSE(t.completedAt);
    EXPECT_FALSE(t.response);
    EXPECT_EQ(t.state, HTTPTransactionState::inFlight());
    EXPECT_FALSE(t.duration());
    EXPECT_TRUE(t.isMocked());
    EXPECT_EQ(t.kind.ruleName, "Rule");
    EXPECT_EQ(t.clientAddress, "127.0.0.1");
    EXPECT_TRUE(t.isFocused);

    t.completedAt = start + std::chrono::milliseconds(1250);
    ASSERT_TRUE(t.duration());
    EXPECT_DOUBLE_EQ(*t.duration(), 1.25);

    HTTPTransaction live(Uuid::random(), start, {}, HTTPTransactionKind::live(), "?", false);
    EXPECT_FALSE(live.isMocked());
}

TEST(TaggedVariantsTest, EqualityIsCaseAndPayload)
{
    EXPECT_EQ(HTTPTransactionKind::live(), HTTPTransactionKind::live());
    EXPECT_NE(HTTPTransactionKind::live(), HTTPTransactionKind::tunnel());
    EXPECT_NE(HTTPTransactionKind::mocked("a"), HTTPTransactionKind::mocked("b"));
    EXPECT_NE(HTTPTransactionKind::mocked(""), HTTPTransactionKind::live());
    EXPECT_EQ(HTTPTransactionState::failed("x"), HTTPTransactionState::failed("x"));
    EXPECT_NE(HTTPTransactionState::failed("x"), HTTPTransactionState::failed("y"));
    EXPECT_NE(HTTPTransactionState::completed(), HTTPTransactionState::inFlight());

    HTTPTransaction t(Uuid::random(), TimePoint(), {}, HTTPTransactionKind::live(), "?", false);
    auto started = HTTPTransactionEvent::started(t);
    EXPECT_EQ(started.type, HTTPTransactionEvent::Type::started);
    EXPECT_NE(started, HTTPTransactionEvent::updated(t));
    EXPECT_EQ(started.transaction, t);
}

TEST(ProxyErrorTest, Descriptions)
{
    EXPECT_EQ(ProxyError::upstreamConnectionFailed("Connection refused").description(),
              "Could not reach server: Connection refused");
    EXPECT_EQ(ProxyError::upstreamClosedEarly().description(),
              "Server closed the connection before the response finished");
}

TEST(QuillgateScopeTest, RawTexts)
{
    ASSERT_EQ(kAllQuillgateScopes.size(), 2u);
    EXPECT_EQ(kAllQuillgateScopes[0], QuillgateScope::focusedHosts);
    EXPECT_EQ(kAllQuillgateScopes[1], QuillgateScope::allHosts);
    for (QuillgateScope scope : kAllQuillgateScopes)
        EXPECT_EQ(quillgateScopeFromRawText(rawText(scope)), scope);
    EXPECT_EQ(rawText(QuillgateScope::allHosts), "allHosts");
    EXPECT_EQ(quillgateScopeFromRawText("allhosts"), std::nullopt);
    EXPECT_EQ(quillgateScopeFromRawText(""), std::nullopt);
}

TEST(ProxyConfigurationTest, Defaults)
{
    ProxyConfiguration c;
    EXPECT_EQ(c.port, 9090);
    EXPECT_TRUE(c.focusHosts.empty());
    EXPECT_EQ(c.interceptScope, QuillgateScope::focusedHosts);
    EXPECT_TRUE(c.verifyUpstreamCertificates);
    EXPECT_EQ(c.maxCapturedBodyBytes, 10485760);
}

TEST(RecordEqualityTest, EveryFieldCountsAndHashFollowsEquality)
{
    const MockRule base = sampleRule();
    // One change per field, in declaration order.
    std::vector<std::function<void(MockRule&)>> changes = {
        [](MockRule& r) { r.id = Uuid::random(); },
        [](MockRule& r) { r.name = "users — ünïcode"; }, // case-sensitive text
        [](MockRule& r) { r.isEnabled = false; },
        [](MockRule& r) { r.method = "post"; },
        [](MockRule& r) { r.urlPattern += " "; },
        [](MockRule& r) { r.statusCode = 200; },
        [](MockRule& r) { std::swap(r.headers[1], r.headers[2]); }, // order counts
        [](MockRule& r) { r.body = "{\"ok\":false}"; },
        [](MockRule& r) { r.delayMilliseconds = 0; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        MockRule changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "field " << i;
        EXPECT_NE(std::hash<MockRule>()(changed), std::hash<MockRule>()(base)) << "field " << i;
    }
    MockRule copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(std::hash<MockRule>()(copy), std::hash<MockRule>()(base));

    // Bodies compare by bytes, not by shared buffer.
    CapturedResponse a{200, "OK", {}, Bytes(std::string("abc")), false};
    CapturedResponse b{200, "OK", {}, Bytes(std::string("abc")), false};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<CapturedResponse>()(a), std::hash<CapturedResponse>()(b));
    b.bodyTruncated = true;
    EXPECT_NE(a, b);

    std::unordered_set<HTTPTransaction> set;
    HTTPTransaction t(Uuid::random(),
                      TimePoint(),
                      capturedGet("http", "h", 80, "/"),
                      HTTPTransactionKind::live(),
                      "?",
                      false);
    set.insert(t);
    HTTPTransaction later = t;
    later.state = HTTPTransactionState::completed();
    EXPECT_TRUE(set.contains(t));
    EXPECT_FALSE(set.contains(later));
}

TEST(UuidTest, RandomParseAndText)
{
    Uuid a = Uuid::random();
    Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.isNil());
    EXPECT_EQ(a.octets()[6] >> 4, 4) << "version 4";
    EXPECT_EQ(a.octets()[8] & 0xC0, 0x80) << "RFC 4122 variant";

    std::string text = a.toString();
    ASSERT_EQ(text.size(), 36u);
    for (char c : text)
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
    EXPECT_EQ(Uuid::parse(text), a);

    auto lower = Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->toString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(Uuid::parse("3F2504E0-4f89-41D3-9a0c-0305E82C3301"), lower);

    for (const char* bad : {"",
                            "3f2504e0-4f89-41d3-9a0c-0305e82c330",   // short
                            "3f2504e0-4f89-41d3-9a0c-0305e82c33011", // long
                            "3f2504e04f89-41d3-9a0c-0305e82c3301-",  // hyphens moved
                            "3f2504e0-4f89-41d3-9a0c-0305e82c330g",  // not hex
                            "{3f2504e0-4f89-41d3-9a0c-0305e82c330}", // braces
                            " 3f2504e0-4f89-41d3-9a0c-0305e82c330"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

// Time-ordered ids: version 7 with the RFC 4122 variant, the time's milliseconds in the first
// six octets, and so ids of later times above earlier ones in octet order (what an index
// compares); ids of one millisecond still differ.
TEST(UuidTest, TimeOrderedIdsSortByTheirTime)
{
    using namespace std::chrono;
    const system_clock::time_point base{milliseconds(1'767'225'600'123)};
    const Uuid first = Uuid::timeOrdered(base);
    EXPECT_EQ(first.octets()[6] >> 4, 7) << "version 7";
    EXPECT_EQ(first.octets()[8] & 0xC0, 0x80) << "RFC 4122 variant";
    EXPECT_EQ(first.toString().substr(0, 13), "019B76DA-A87B") << "the milliseconds, big-endian";
    EXPECT_NE(Uuid::timeOrdered(base), first);
    const struct
    {
        const char* name;
        system_clock::duration later;
    } cases[] = {
        {"one millisecond", milliseconds(1)},
        {"a carry into the next octet", milliseconds(256)},
        {"years", hours(24 * 365 * 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 50; ++i)
            EXPECT_LT(first.octets(), Uuid::timeOrdered(base + c.later).octets());
    }
}

TEST(ModelsJsonTest, RoundTrips)
{
    ProxyConfiguration c;
    c.port = 8888;
    c.focusHosts = {"shop.test", "*.api.test", "ünïcode.test"};
    c.interceptScope = QuillgateScope::allHosts;
    c.verifyUpstreamCertificates = false;
    c.maxCapturedBodyBytes = 42;
    json cj = toJson(c);
    EXPECT_EQ(cj["interceptScope"], "allHosts");
    auto readC = configurationFromJson(json::parse(cj.dump()));
    ASSERT_TRUE(readC) << readC.error().message;
    EXPECT_EQ(*readC, c);

    MockRule r = sampleRule();
    json rj = r; // the ADL conversion writes the same form
    EXPECT_EQ(rj, toJson(r));
    EXPECT_EQ(rj["id"], "3F2504E0-4F89-41D3-9A0C-0305E82C3301") << "ids are written upper-case";
    EXPECT_EQ(rj.size(), 9u);
    auto readR = mockRuleFromJson(json::parse(rj.dump()));
    ASSERT_TRUE(readR) << readR.error().message;
    EXPECT_EQ(*readR, r);

    EXPECT_EQ(json(QuillgateScope::focusedHosts), "focusedHosts");
    EXPECT_EQ(toJson(HTTPHeader{"A", "b"}), json::parse(R"({"name":"A","value":"b"})"));
}

TEST(ModelsJsonTest, StrictReadingFailsWholeWithKeyAndReason)
{
    const json config = toJson(ProxyConfiguration{});
    const json rule = toJson(sampleRule());
    auto with = [](json base, const std::string& key, json value) {
        base[key] = std::move(value);
        return base;
    };
    auto without = [](json base, const std::string& key) {
        base.erase(key);
        return base;
    };
    struct Case
    {
        const char* what;
        json input;
        bool isRule;
        std::string error; // empty: reading succeeds
    };
    const Case cases[] = {
        {"config missing key",
         without(config, "maxCapturedBodyBytes"),
         false,
         "maxCapturedBodyBytes: missing"},
        {"config fraction", with(config, "port", 1.5), false, "port: not an integer"},
        {"config boolean as number", with(config, "port", true), false, "port: not an integer"},
        {"config string as number", with(config, "port", "9090"), false, "port: not an integer"},
        {"config null", with(config, "port", nullptr), false, "port: not an integer"},
        {"config beyond int64",
         with(config, "maxCapturedBodyBytes", 18446744073709551615ull),
         false,
         "maxCapturedBodyBytes: out of range"},
        {"config huge float", with(config, "port", 1e300), false, "port: out of range"},
        {"config unknown scope",
         with(config, "interceptScope", "everything"),
         false,
         "interceptScope: not \"focusedHosts\" or \"allHosts\""},
        {"config scope case",
         with(config, "interceptScope", "AllHosts"),
         false,
         "interceptScope: not \"focusedHosts\" or \"allHosts\""},
        {"config scope not text",
         with(config, "interceptScope", 1),
         false,
         "interceptScope: not a string"},
        {"config number as bool",
         with(config, "verifyUpstreamCertificates", 1),
         false,
         "verifyUpstreamCertificates: not true or false"},
        {"config hosts not array",
         with(config, "focusHosts", "shop.test"),
         false,
         "focusHosts: not an array"},
        {"config host not text",
         with(config, "focusHosts", json::array({"a", 2})),
         false,
         "focusHosts[1]: not a string"},
        {"config not object", json::array(), false, "value: not an object"},
        {"config extra key", with(config, "somethingNew", 1), false, ""},
        {"config integral float", with(config, "port", 9091.0), false, ""},
        {"config negative", with(config, "port", -1), false, ""},
        {"rule missing id", without(rule, "id"), true, "id: missing"},
        {"rule bad id", with(rule, "id", "not-a-uuid"), true, "id: not a valid UUID"},
        {"rule id not text", with(rule, "id", 7), true, "id: not a string"},
        {"rule lower-case id", with(rule, "id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"), true, ""},
        {"rule missing body", without(rule, "body"), true, "body: missing"},
        {"rule enabled as text",
         with(rule, "isEnabled", "true"),
         true,
         "isEnabled: not true or false"},
        {"rule status fraction",
         with(rule, "statusCode", 200.5),
         true,
         "statusCode: not an integer"},
        {"rule delay boolean",
         with(rule, "delayMilliseconds", false),
         true,
         "delayMilliseconds: not an integer"},
        {"rule headers object",
         with(rule, "headers", json::object()),
         true,
         "headers: not an array"},
        {"rule header missing value",
         with(rule, "headers", json::parse(R"([{"name":"a","value":"b"},{"name":"c"}])")),
         true,
         "headers[1].value: missing"},
        {"rule header not object",
         with(rule, "headers", json::array({"a"})),
         true,
         "headers[0]: not an object"},
        {"rule header extra key",
         with(rule, "headers", json::parse(R"([{"name":"a","value":"b","x":1}])")),
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.isRule) {
            auto read = mockRuleFromJson(c.input);
            ASSERT_EQ(read.ok(), c.error.empty()) << (read ? "" : read.error().message);
            if (!read) {
                EXPECT_EQ(read.error().message, c.error);
            }
        } else {
            auto read = configurationFromJson(c.input);
            ASSERT_EQ(read.ok(), c.error.empty()) << (read ? "" : read.error().message);
            if (!read) {
                EXPECT_EQ(read.error().message, c.error);
            }
        }
    }
}

TEST(ModelsJsonTest, ErrorsNameNestedPositions)
{
    json rules = json::array({toJson(sampleRule()), toJson(sampleRule())});
    rules[1]["headers"][0]["name"] = 3;
    auto read = mockRulesFromJson(rules, "mockRules");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "mockRules[1].headers[0].name: not a string");
    EXPECT_EQ(mockRulesFromJson(json::object(), "mockRules").error().message,
              "mockRules: not an array");
}
