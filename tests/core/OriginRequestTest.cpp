#include "QuillgateCore/http/OriginRequest.h"

#include <gtest/gtest.h>

namespace qg {
namespace {

CapturedRequest request(std::string method,
                        std::string scheme,
                        std::string host,
                        std::int64_t port,
                        std::string path,
                        HeaderList headers,
                        Bytes body = {})
{
    return CapturedRequest{std::move(method),
                           std::move(scheme),
                           std::move(host),
                           port,
                           std::move(path),
                           std::move(headers),
                           std::move(body)};
}

struct Case
{
    const char* what;
    CapturedRequest in;
    std::string expected;
};

TEST(OriginRequest, RewritesTheHeadForOneRequestPerConnection)
{
    const Case cases[] = {
        {"GET without body gets no length; Host kept as sent",
         request(
             "GET", "http", "example.test", 80, "/a?b=1", {{"Host", "example.test"}, {"X-A", "1"}}),
         "GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\nConnection: close\r\n\r\n"},
        {"a connection token names another header; both go",
         request("GET",
                 "http",
                 "h.test",
                 80,
                 "/",
                 {{"Host", "h.test"},
                  {"Connection", "X-Secret, Keep-Alive"},
                  {"x-secret", "s"},
                  {"X-Keep", "k"},
                  {"Keep-Alive", "timeout=5"}}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nX-Keep: k\r\nConnection: close\r\n\r\n"},
        {"hop-by-hop headers are dropped",
         request("GET",
                 "http",
                 "h.test",
                 80,
                 "/",
                 {{"Proxy-Connection", "keep-alive"},
                  {"Proxy-Authorization", "Basic eA=="},
                  {"TE", "trailers"},
                  {"Trailer", "X"},
                  {"Upgrade", "websocket"},
                  {"Host", "h.test"}}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
        // A WebSocket handshake keeps what makes it one; Connection asks for the upgrade.
        {"a WebSocket handshake keeps Upgrade and Sec-WebSocket-*",
         request("GET",
                 "http",
                 "h.test",
                 80,
                 "/ws",
                 {{"Host", "h.test"},
                  {"Connection", "keep-alive, Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Extensions", "permessage-deflate"},
                  {"Keep-Alive", "timeout=5"}}),
         "GET /ws HTTP/1.1\r\nHost: h.test\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: "
         "permessage-deflate\r\nConnection: Upgrade\r\n\r\n"},
        {"an upgrade to anything else is dropped as before",
         request(
             "GET",
             "http",
             "h.test",
             80,
             "/",
             {{"Host", "h.test"}, {"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
        {"websocket without the connection token is no handshake",
         request("GET", "http", "h.test", 80, "/", {{"Host", "h.test"}, {"Upgrade", "websocket"}}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
        {"a POST asking for websocket is no handshake",
         request("POST",
                 "http",
                 "h.test",
                 80,
                 "/",
                 {{"Host", "h.test"}, {"Connection", "upgrade"}, {"Upgrade", "websocket"}}),
         "POST / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        // The proxy answers a 100-continue itself, having read the body whole.
        {"Expect is dropped",
         request(
             "PUT", "http", "h.test", 80, "/u", {{"Host", "h.test"}, {"Expect", "100-continue"}}),
         "PUT /u HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"Host added with a non-default port",
         request("GET", "http", "h.test", 8080, "/", {}),
         "GET / HTTP/1.1\r\nHost: h.test:8080\r\nConnection: close\r\n\r\n"},
        {"Host added without the default https port",
         request("GET", "https", "h.test", 443, "/", {}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
        {"http on 443 is not a default port",
         request("GET", "http", "h.test", 443, "/", {}),
         "GET / HTTP/1.1\r\nHost: h.test:443\r\nConnection: close\r\n\r\n"},
        {"an IPv6 literal gets brackets in Host",
         request("GET", "http", "::1", 8080, "/", {}),
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n"},
        {"a lower-case host header counts as Host",
         request("GET", "http", "h.test", 81, "/", {{"host", "other.test"}}),
         "GET / HTTP/1.1\r\nhost: other.test\r\nConnection: close\r\n\r\n"},
        {"empty path is sent as /",
         request("OPTIONS", "http", "h.test", 80, "", {{"Host", "h.test"}}),
         "OPTIONS / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
        {"POST without body gets Content-Length 0",
         request("POST", "http", "h.test", 80, "/p", {{"Host", "h.test"}}),
         "POST /p HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"PUT and PATCH too",
         request("PATCH", "http", "h.test", 80, "/p", {{"Host", "h.test"}}),
         "PATCH /p HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"a chunked request body goes with a length",
         request("POST",
                 "http",
                 "h.test",
                 80,
                 "/u",
                 {{"Host", "h.test"}, {"Transfer-Encoding", "chunked"}},
                 Bytes("hello world")),
         "POST /u HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 11\r\n\r\nhello "
         "world"},
        {"a wrong length is replaced by the body's",
         request("DELETE",
                 "http",
                 "h.test",
                 80,
                 "/d",
                 {{"Content-Length", "99"}, {"Host", "h.test"}},
                 Bytes("abc")),
         "DELETE /d HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"},
        {"GET with an explicit zero length keeps one",
         request("GET", "http", "h.test", 80, "/", {{"Content-Length", "0"}, {"Host", "h.test"}}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"accept-encoding offering gzip and deflate and more",
         request("GET",
                 "http",
                 "h.test",
                 80,
                 "/",
                 {{"Host", "h.test"}, {"Accept-Encoding", "br, gzip, deflate, zstd"}}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nAccept-Encoding: gzip, deflate\r\nConnection: "
         "close\r\n\r\n"},
        {"no accept-encoding: none is added",
         request("GET", "http", "h.test", 80, "/", {{"Host", "h.test"}}),
         "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(originRequestBytes(c.in), c.expected) << c.what;
    }
}

// The value asked of the origin for what the client accepts.
TEST(OriginRequest, AsksOnlyForCodingsTheClientAccepts)
{
    const std::pair<const char*, const char*> cases[] = {
        {"gzip, deflate", "gzip, deflate"},
        {"deflate, gzip", "gzip, deflate"}, // fixed order
        {"gzip, deflate, br", "gzip, deflate"},
        {"br", "identity"},
        {"", "identity"},
        {"identity", "identity"},
        {"gzip", "gzip"},
        {"DEFLATE", "deflate"},
        {"x-gzip", "gzip"},
        {"gzip;q=0, deflate", "deflate"},
        {"gzip; q=0.5, deflate;q=0.000", "gzip"},
        {"*", "gzip, deflate"},
        {"*;q=0", "identity"},
        {"*, gzip;q=0", "deflate"},
        {"br;q=1.0, *;q=0.1", "gzip, deflate"},
        {"gzip;q=bogus", "identity"},
    };
    for (const auto& [client, upstream] : cases) {
        EXPECT_EQ(upstreamAcceptEncoding(client), upstream) << client;
    }
}

} // namespace
} // namespace qg
