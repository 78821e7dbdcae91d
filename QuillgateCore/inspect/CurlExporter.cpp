#include "QuillgateCore/inspect/CurlExporter.h"

#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/base/UnicodeText.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qg::CurlExporter {

namespace {

// Headers curl computes itself or that belong to the proxy hop.
constexpr std::array<std::string_view, 5> kOmittedHeaders = {
    "content-length", "host", "connection", "proxy-connection", "accept-encoding"};

constexpr std::string_view kSeparator = " \\\n  ";

// A method that can stand unquoted: the methods in use (GET, M-SEARCH, ...) are letters, digits
// and hyphens. The method comes from the wire, so anything else in it, including token symbols
// that a shell acts on (` $ | & ' ! # * ~ ^), is quoted, which gives curl the same method.
bool isPlainMethod(std::string_view s) noexcept
{
    if (s.empty())
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

} // namespace

std::string shellQuoted(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string command(const CapturedRequest& request)
{
    std::vector<std::string> pieces;
    pieces.emplace_back("curl");
    if (request.method != "GET")
        pieces.push_back(
            "-X " + (isPlainMethod(request.method) ? request.method : shellQuoted(request.method)));
    pieces.push_back(shellQuoted(request.urlString()));
    for (const HTTPHeader& header : request.headers) {
        const std::string lower = text::toLower(header.name);
        if (std::find(kOmittedHeaders.begin(), kOmittedHeaders.end(), lower) !=
            kOmittedHeaders.end())
            continue;
        pieces.push_back("-H " + shellQuoted(header.name + ": " + header.value));
    }
    if (!request.body.empty()) {
        if (isValidUtf8(request.body.view()))
            pieces.push_back("--data-raw " + shellQuoted(request.body.view()));
        else
            pieces.emplace_back("--data-binary '@body.bin'");
    }

    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            out.append(kSeparator);
        out.append(pieces[i]);
    }
    return out;
}

} // namespace qg::CurlExporter
