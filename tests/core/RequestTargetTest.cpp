// Request targets as the proxy reads them: authorities (CONNECT targets, Host headers and the
// authority of an absolute URI) and absolute-form URIs.

#include "QuillgateCore/http/RequestTarget.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using qg::http::AbsoluteURI;
using qg::http::parseAbsoluteURI;
using qg::http::parseAuthority;

TEST(RequestTarget, ParseAuthority)
{
    const struct
    {
        const char* text;
        std::int64_t defaultPort;
        const char* host;
        std::int64_t port;
    } cases[] = {
        {"example.test:8080", 80, "example.test", 8080},
        {" \texample.test:443\t ", 80, "example.test", 443}, // trimmed
        {"example.test", 443, "example.test", 443},
        {"example.test:", 80, "example.test:", 80},         // nothing after the colon
        {"example.test:http", 80, "example.test:http", 80}, // not a number: whole text is the host
        {"example.test:+81", 80, "example.test", 81},       // sign allowed
        {"example.test:-1", 80, "example.test", -1},        // no range check
        {"[::1]:8443", 443, "::1", 8443},
        {"[2001:db8::1]", 443, "2001:db8::1", 443},
        {"[::1]:", 443, "::1", 443},    // colon with nothing after it
        {"[::1]:abc", 443, "::1", 443}, // not a number
        {"[::1", 80, "[:", 1},          // no "]": split at the last colon
        {"::1", 80, ":", 1},
        {"Example.TEST:99", 80, "Example.TEST", 99}, // case kept
        // Ports outside 1-65535 are kept: the place that connects refuses them.
        {"a.test:65536", 80, "a.test", 65536},
        {"a.test:0", 80, "a.test", 0},
        {"a.test:9223372036854775807", 80, "a.test", INT64_MAX},
        {"a.test:-9223372036854775808", 80, "a.test", INT64_MIN},
        // Past the 64-bit range the text is not a number, so it stays part of the host.
        {"a.test:9223372036854775808", 80, "a.test:9223372036854775808", 80},
        {"a.test:99999999999999999999", 80, "a.test:99999999999999999999", 80},
        {"a.test:+-1", 80, "a.test:+-1", 80}, // one sign only
        {"a.test:8 0", 80, "a.test:8 0", 80}, // no space inside the number
        {"[::1]:99999", 443, "::1", 99999},
        {"[::1]x", 443, "::1", 443},             // text after "]" that is no port is dropped
        {"[]:8080", 443, "", 8080},              // empty brackets: empty host
        {"", 80, "", 80},                        // empty authority
        {":8080", 80, "", 8080},                 // port without host
        {"u:p@a.test:81", 80, "u:p@a.test", 81}, // userinfo is not special
    };
    for (const auto& c : cases) {
        const auto got = parseAuthority(c.text, c.defaultPort);
        EXPECT_EQ(got.host, c.host) << c.text;
        EXPECT_EQ(got.port, c.port) << c.text;
    }
}

TEST(RequestTarget, ParseAbsoluteURI)
{
    const struct
    {
        const char* target;
        std::optional<AbsoluteURI> expected;
    } cases[] = {
        {"http:///path", std::nullopt}, // empty host
        {"/just/a/path", std::nullopt},
        {"http://:8080/p", std::nullopt}, // a port but no host
        {"http://[]/p", std::nullopt},    // empty IPv6 brackets
        {"ftp://a.test/p", std::nullopt}, // only http and https
        {"httpx://a.test/", std::nullopt},
        {"http:/a.test/", std::nullopt}, // one slash is no authority
        {"*", std::nullopt},
        {"http://a.test", AbsoluteURI{"http", "a.test", 80, "/"}},
        {"https://a.test", AbsoluteURI{"https", "a.test", 443, "/"}},
        {"HTTPS://A.Test:8443/X",
         AbsoluteURI{"https", "A.Test", 8443, "/X"}}, // scheme lowered, host kept
        {"hTtP://a.test/", AbsoluteURI{"http", "a.test", 80, "/"}},
        {"http://a.test?q=1", AbsoluteURI{"http", "a.test", 80, "/?q=1"}}, // path defaults to "/"
        {"http://a.test/p?q=1#f", AbsoluteURI{"http", "a.test", 80, "/p?q=1#f"}},
        {"http://a.test#f", AbsoluteURI{"http", "a.test#f", 80, "/"}}, // "#" does not end the host
        {"http://[::1]:8080/p", AbsoluteURI{"http", "::1", 8080, "/p"}},
        {"https://[2001:db8::2]/", AbsoluteURI{"https", "2001:db8::2", 443, "/"}},
        {"http://a.test:/p", AbsoluteURI{"http", "a.test:", 80, "/p"}},       // empty port
        {"http://a.test:abc/p", AbsoluteURI{"http", "a.test:abc", 80, "/p"}}, // invalid port
        {"http://a.test:70000/", AbsoluteURI{"http", "a.test", 70000, "/"}},  // out of range, kept
        {"http://u:p@a.test/", AbsoluteURI{"http", "u:p@a.test", 80, "/"}},   // userinfo stays
        {"http://a.test//double", AbsoluteURI{"http", "a.test", 80, "//double"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseAbsoluteURI(c.target), c.expected) << c.target;
}

TEST(RequestTarget, OriginFormPath)
{
    const struct
    {
        const char* target;
        const char* path;
    } cases[] = {
        {"/p?q", "/p?q"},
        {"p?q", "/p?q"}, // a slash is added when missing
        {"*", "/*"},
        {"", "/"},
        {"//x", "//x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qg::http::originFormPath(c.target), c.path) << c.target;
}

} // namespace
