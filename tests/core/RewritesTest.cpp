// Rewrite rules on the wire: a running proxy between a raw client and loopback origins that log
// the exact bytes they got. Each row checks what reached which origin, what reached the client
// and what was recorded. The server runs its own loops, so this file also runs under
// ThreadSanitizer.
#include "Deflate.h"
#include "OriginServer.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/model/RewriteRule.h"
#include "RawClient.h"
#include "Requests.h"

#include <gtest/gtest.h>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;
using test::ProxyServerHarness;
using test::RawClient;
using Step = OriginServer::Step;
using Kind = RewriteAction::Kind;

RewriteAction headerAction(Kind kind, std::string name, std::string value = {})
{
    RewriteAction action;
    action.kind = kind;
    action.name = std::move(name);
    action.value = std::move(value);
    return action;
}

RewriteAction replaceAction(Kind kind, std::string find, std::string replacement, bool regex)
{
    RewriteAction action;
    action.kind = kind;
    action.find = std::move(find);
    action.replacement = std::move(replacement);
    action.isRegex = regex;
    return action;
}

RewriteAction statusAction(std::int64_t status)
{
    RewriteAction action;
    action.kind = Kind::setStatus;
    action.status = status;
    return action;
}

// Port placeholders: "{b}" is the second origin, "{proxy}" the proxy itself.
RewriteAction mapAction(std::string host, std::string port)
{
    RewriteAction action;
    action.kind = Kind::mapRemote;
    action.host = std::move(host);
    action.scheme = "http";
    action.value = std::move(port); // resolved into port when the row runs
    return action;
}

RewriteRule rule(std::string name,
                 std::string pattern,
                 std::vector<RewriteAction> actions,
                 bool enabled = true,
                 std::string method = "ANY")
{
    return RewriteRule{Uuid::random(),
                       std::move(name),
                       enabled,
                       std::move(method),
                       std::move(pattern),
                       std::move(actions)};
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
    return text;
}

const std::string kJson = R"({"user":"alice","id": 41,"next": 7})";
const std::string kZeroed = R"({"user":"alice","id": 0,"next": 0})";

struct WireCase
{
    const char* what;
    std::vector<RewriteRule> rules;
    std::vector<MockRule> mocks;
    std::string request;            // "{a}" the first origin's port
    std::vector<Step> originAnswer; // both origins answer this
    const char* reachesOrigin;      // "a", "b" or "" (none)
    std::vector<std::string> atOriginHas;
    std::vector<std::string> atOriginLacks;
    int status;
    std::vector<std::pair<std::string, std::string>> clientHeaders; // value "" means absent
    std::optional<std::string> clientBody;
    std::vector<std::string> rewrittenBy;
    std::string note;
};

std::string get(const std::string& path, const std::string& headers = {})
{
    return "GET http://127.0.0.1:{a}" + path + " HTTP/1.1\r\nHost: 127.0.0.1:{a}\r\n" + headers +
           "Connection: close\r\n\r\n";
}

std::vector<WireCase> cases()
{
    const std::string gzipped = test::deflated(kJson, 15 + 16);
    const std::string big(RewriteRuleList::kMaxBodyBytes + 1000, 'x');
    return {
        {"a request header set replaces every one of that name; another removed",
         {rule("Env",
               "*/api/*",
               {headerAction(Kind::setRequestHeader, "X-Env", "staging"),
                headerAction(Kind::removeRequestHeader, "cookie")})},
         {},
         get("/api/users", "X-Env: prod\r\nCookie: a=1\r\nX-Env: qa\r\n"),
         {Step::send(OriginServer::answer(200, "ok"))},
         "a",
         {"GET /api/users HTTP/1.1\r\nHost: 127.0.0.1:{a}\r\nX-Env: staging\r\n"},
         {"prod", "qa", "Cookie", "cookie"},
         200,
         {},
         "ok",
         {"Env"},
         {}},
        {"map remote: another port, the Host follows",
         {rule("Elsewhere", "http://127.0.0.1:{a}/*", {mapAction("127.0.0.1", "{b}")})},
         {},
         get("/moved?x=1"),
         {Step::send(OriginServer::answer(200, "from b"))},
         "b",
         {"GET /moved?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{b}\r\n"},
         {"{a}"},
         200,
         {},
         "from b",
         {"Elsewhere"},
         {}},
        {"map remote onto the proxy itself: refused with 508, nothing forwarded",
         {rule("Loop", "*/loop", {mapAction("127.0.0.1", "{proxy}")})},
         {},
         get("/loop"),
         {Step::send(OriginServer::answer(200, "never"))},
         "",
         {},
         {},
         508,
         {},
         std::nullopt,
         {"Loop"},
         {}},
        {"response headers set and removed, status set with its reason",
         {rule("Headers",
               "*",
               {headerAction(Kind::setResponseHeader, "Cache-Control", "no-store"),
                headerAction(Kind::removeResponseHeader, "X-Powered-By"),
                statusAction(503)})},
         {},
         get("/page"),
         {Step::send(OriginServer::answer(
             200, "body", "Cache-Control: max-age=60\r\nX-Powered-By: tests\r\n"))},
         "a",
         {},
         {},
         503,
         {{"Cache-Control", "no-store"}, {"X-Powered-By", ""}},
         "body",
         {"Headers"},
         {}},
        {"literal replace in a gzip body: inflated, replaced, sent identity with its length",
         {rule("Rename", "*", {replaceAction(Kind::replaceResponseBody, "alice", "bob", false)})},
         {},
         get("/user", "Accept-Encoding: gzip\r\n"),
         {Step::send(OriginServer::answer(200, gzipped, "Content-Encoding: gzip\r\n"))},
         "a",
         {},
         {},
         200,
         {{"Content-Encoding", ""},
          {"Content-Length", std::to_string(kJson.size() - 2)},
          {"Transfer-Encoding", ""}},
         replaced(kJson, "alice", "bob"),
         {"Rename"},
         {}},
        {"regular expression with a group on a chunked body: goes with a length",
         {rule(
             "Ids",
             "*",
             {replaceAction(
                 Kind::replaceResponseBody, R"re("(id|next)": (\d+))re", R"re("\1": 0)re", true)})},
         {},
         get("/ids"),
         {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
                     kJson.substr(0, 16) + "\r\n" +
                     [&] {
                         std::string rest = kJson.substr(16);
                         char size[16];
                         std::snprintf(size, sizeof size, "%zx", rest.size());
                         return std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n";
                     }())},
         "a",
         {},
         {},
         200,
         {{"Transfer-Encoding", ""}, {"Content-Length", std::to_string(kZeroed.size())}},
         kZeroed,
         {"Ids"},
         {}},
        {"request body replaced: the origin gets the new length",
         {rule("Login",
               "*/login",
               {replaceAction(Kind::replaceRequestBody, "user=alice", "user=bob", false)},
               true,
               "POST")},
         {},
         "POST http://127.0.0.1:{a}/login HTTP/1.1\r\nHost: 127.0.0.1:{a}\r\nContent-Length: "
         "10\r\nConnection: close\r\n\r\nuser=alice",
         {Step::send(OriginServer::answer(200, "ok"))},
         "a",
         {"Content-Length: 8\r\n\r\nuser=bob"},
         {"alice"},
         200,
         {},
         "ok",
         {"Login"},
         {}},
        {"a body past the bound goes unchanged, and the record says so",
         {rule("Big", "*", {replaceAction(Kind::replaceResponseBody, "x", "y", false)})},
         {},
         get("/big"),
         {Step::send(OriginServer::answer(200, big))},
         "a",
         {},
         {},
         200,
         {{"Content-Length", std::to_string(big.size())}},
         big,
         {"Big"},
         "Body left unchanged: over 8 MiB"},
        {"rules that match nothing, or are off, change nothing",
         {rule("Other host", "*://example.invalid/*", {statusAction(500)}),
          rule("Off", "*", {statusAction(500)}, false),
          rule("Only POST", "*", {statusAction(500)}, true, "POST")},
         {},
         get("/plain", "X-Env: prod\r\n"),
         {Step::send(OriginServer::answer(200, "plain"))},
         "a",
         {"X-Env: prod"},
         {},
         200,
         {},
         "plain",
         {},
         {}},
        {"a mock rule matches the request as the client sent it, before any rewrite",
         {rule("Away", "*/mocked", {mapAction("127.0.0.1", "{b}")})},
         {test::anyMethodRule("Canned", "*/mocked")},
         get("/mocked"),
         {Step::send(OriginServer::answer(200, "origin"))},
         "",
         {},
         {},
         200,
         {},
         "",
         {},
         {}},
    };
}

class RewritesOnTheWire : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(RewritesOnTheWire, Row)
{
    {
        const WireCase row = cases().at(GetParam());
        SCOPED_TRACE(row.what);
        ProxyServerHarness proxy(row.mocks);
        OriginServer a({OriginServer::Mode::http, row.originAnswer, {}, "127.0.0.1"});
        OriginServer b({OriginServer::Mode::http, row.originAnswer, {}, "127.0.0.1"});
        auto ports = [&](std::string text) {
            text = replaced(std::move(text), "{a}", std::to_string(a.port()));
            text = replaced(std::move(text), "{b}", std::to_string(b.port()));
            return replaced(std::move(text), "{proxy}", std::to_string(proxy.port()));
        };
        std::vector<RewriteRule> rules = row.rules;
        for (RewriteRule& r : rules) {
            r.urlPattern = ports(r.urlPattern);
            for (RewriteAction& action : r.actions) {
                if (action.kind == Kind::mapRemote)
                    action.port = std::stoll(ports(std::exchange(action.value, {})));
            }
        }
        ProxyConfiguration configuration = ProxyServerHarness::portZero();
        configuration.rewriteRules = RewriteRuleList::make(std::move(rules)).value();
        proxy.state->setConfiguration(configuration);

        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(ports(row.request)));
        auto response = client.readResponse(false, 10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status);
        for (const auto& [name, value] : row.clientHeaders) {
            // An empty value stands for "absent".
            EXPECT_EQ(response->header(name).value_or(""), value) << name;
        }
        if (row.clientBody) {
            EXPECT_TRUE(response->body == *row.clientBody)
                << response->body.substr(0, 200) << " size " << response->body.size();
        }

        const std::string target = row.reachesOrigin;
        if (target.empty()) {
            EXPECT_EQ(a.connectionCount() + b.connectionCount(), 0u);
        } else {
            OriginServer& reached = target == "a" ? a : b;
            OriginServer& other = target == "a" ? b : a;
            ASSERT_TRUE(reached.waitForRequests(1));
            EXPECT_EQ(other.connectionCount(), 0u);
            const std::string got = reached.connections().at(0).received;
            for (const std::string& part : row.atOriginHas)
                EXPECT_NE(got.find(ports(part)), std::string::npos) << ports(part) << "\n" << got;
            for (const std::string& part : row.atOriginLacks)
                EXPECT_EQ(got.find(ports(part)), std::string::npos) << ports(part) << "\n" << got;
        }

        ASSERT_TRUE(proxy.waitForEvents(2));
        const auto transactions = proxy.transactions();
        ASSERT_EQ(transactions.size(), 1u);
        EXPECT_EQ(transactions[0].rewrittenBy, row.rewrittenBy);
        EXPECT_EQ(transactions[0].rewriteNote, row.note);
    }
}

// Patterns are compiled when the list is made: an invalid one refuses the whole list, naming
// the rule and the action, as the editor and the state file report it.
TEST(RewriteRuleList, RefusesAnInvalidPatternWhenMade)
{
    const struct
    {
        const char* pattern;
        const char* error; // empty: compiles
    } rows[] = {
        {"(a", "missing ): (a"},
        {"a{2,1}", "invalid repetition size: {2,1}"},
        {"[z-a]", "invalid character class range: z-a"},
        // RE2 keeps to linear time: no back-references.
        {"(a)\\1", "invalid escape sequence: \\1"},
        {"id=(\\d+)", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pattern);
        RewriteAction literal = replaceAction(Kind::replaceRequestBody, row.pattern, "", false);
        RewriteAction regex = replaceAction(Kind::replaceResponseBody, row.pattern, "", true);
        auto list = RewriteRuleList::make(
            {rule("first", "*", {literal}), rule("second", "*", {literal, regex})});
        const auto error = RewriteRuleList::regexError(row.pattern);
        if (*row.error == '\0') {
            ASSERT_TRUE(list);
            EXPECT_EQ(list->regex(1, 0), nullptr) << "a literal is not compiled";
            EXPECT_NE(list->regex(1, 1), nullptr);
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().description(),
                  std::string("rules[1].actions[1].find: ") + row.error);
        EXPECT_EQ(error.value_or(""), row.error);
    }
}

// One test per row, so a failing row does not hide the ones after it.
INSTANTIATE_TEST_SUITE_P(Table,
                         RewritesOnTheWire,
                         ::testing::Range<std::size_t>(0, cases().size()));

} // namespace
} // namespace qg
