#pragma once

// Transactions whose header lines and bodies the filter's header: and body: terms and the
// session search read, shared by the filter's table and the check that a session on disk
// gives the same answer. Letters name them oldest first:
//   a GET  /items   request X-Trace: Alpha-42; 200 application/json {"name":"Blue Mug",…}
//   b POST /orders  a form body with "Café"; 201 text/plain "created order 42"
//   c GET  /zip     200 text/plain, gzip: "a compressed-word inside"
//   d GET  /proto   200 labelled JSON, control bytes around "needle": not text
//   e GET  /long    200 text/plain: 5,000 dots, then "late-word"
//   f GET  /logo    200 image/png holding "needle"

#include "Deflate.h"
#include "QuillgateCore/model/HTTPTransaction.h"

#include <chrono>
#include <string>
#include <vector>

namespace qg::texttest {

inline HTTPTransaction row(int n,
                           std::string method,
                           std::string path,
                           std::string contentType,
                           std::string body,
                           int status = 200)
{
    CapturedRequest request;
    request.method = std::move(method);
    request.scheme = "http";
    request.host = "api.shop.test";
    request.port = 80;
    request.path = std::move(path);
    request.headers = {{"Host", "api.shop.test"}, {"Accept", "*/*"}};
    HTTPTransaction t(Uuid::random(),
                      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                          std::chrono::milliseconds(n),
                      std::move(request),
                      HTTPTransactionKind::live(),
                      "127.0.0.1:50000",
                      false);
    CapturedResponse response;
    response.statusCode = status;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", std::move(contentType)}};
    response.body = Bytes(std::move(body));
    t.response = std::move(response);
    t.completedAt = t.startedAt + std::chrono::milliseconds(1);
    t.state = HTTPTransactionState::completed();
    return t;
}

inline std::vector<HTTPTransaction> rows()
{
    std::vector<HTTPTransaction> all;
    all.push_back(row(
        0, "GET", "/items", "application/json", R"({"name":"Blue Mug","stock":"Out of stock"})"));
    all.back().request.headers.push_back({"X-Trace", "Alpha-42"});
    all.push_back(row(1, "POST", "/orders", "text/plain", "created order 42", 201));
    all.back().request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    all.back().request.body = Bytes(std::string("name=Caf\xc3\xa9&qty=2"));
    all.push_back(
        row(2, "GET", "/zip", "text/plain", test::deflated("a compressed-word inside", 15 + 16)));
    all.back().response->headers.push_back({"Content-Encoding", "gzip"});
    all.push_back(row(3,
                      "GET",
                      "/proto",
                      "application/json",
                      std::string("\x08\x96\x01\x12", 4) + '\0' + "needle\x1a\x02"));
    all.push_back(row(4, "GET", "/long", "text/plain", std::string(5000, '.') + " late-word"));
    all.push_back(row(5, "GET", "/logo", "image/png", "\x89PNG needle"));
    return all;
}

} // namespace qg::texttest
