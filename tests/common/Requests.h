#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/Models.h"

#include <cstdint>
#include <string>

namespace qg::test {

// Requests and rules as the suites of the rules, the dispatcher and the records build them.

// A captured request with no headers and no body, as the rules, the dispatcher and the
// records' URL texts see one.
inline CapturedRequest capturedRequest(
    std::string method, std::string scheme, std::string host, std::int64_t port, std::string path)
{
    CapturedRequest r;
    r.method = std::move(method);
    r.scheme = std::move(scheme);
    r.host = std::move(host);
    r.port = port;
    r.path = std::move(path);
    return r;
}

inline CapturedRequest
capturedGet(std::string scheme, std::string host, std::int64_t port, std::string path)
{
    return capturedRequest("GET", std::move(scheme), std::move(host), port, std::move(path));
}

// An enabled rule for any method, answering 200 with no headers, no body and no delay.
inline MockRule anyMethodRule(std::string name, std::string pattern, bool enabled = true)
{
    return MockRule{
        Uuid::random(), std::move(name), enabled, "ANY", std::move(pattern), 200, {}, "", 0};
}

} // namespace qg::test
