/*
 * Builds a request's URL text from its parts, leaving the port out when it is the scheme's
 * default.
 */
#include "QuillgateCore/model/CapturedRequest.h"

#include <string_view>

namespace qg {

bool CapturedRequest::isDefaultPort() const noexcept
{
    return (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
}

namespace {

std::string urlWithPath(const CapturedRequest& request, std::string_view path)
{
    std::string portText;
    if (!request.isDefaultPort())
        portText = std::to_string(request.port);
    std::string out;
    // The 4 covers "://" and the port's colon.
    out.reserve(request.scheme.size() + 4 + request.host.size() + portText.size() + path.size());
    out.append(request.scheme).append("://").append(request.host);
    if (!portText.empty())
        out.append(":").append(portText);
    out.append(path);
    return out;
}

} // namespace

std::string CapturedRequest::urlString() const
{
    return urlWithPath(*this, path);
}

std::string CapturedRequest::urlWithoutQuery() const
{
    std::string_view p = path;
    // Without a "?" find returns npos and the whole path is kept; "/a?b=1" gives "/a".
    return urlWithPath(*this, p.substr(0, p.find('?')));
}

} // namespace qg
