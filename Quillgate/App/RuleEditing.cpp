#include "App/RuleEditing.h"

#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/model/Rules.h"

#include <algorithm>
#include <string_view>

namespace qg {

namespace {

// The path up to its first "?", read as the first non-empty piece between "?" marks: a path
// that starts with "?" names the rule after what follows it.
std::string_view pathBeforeQuery(std::string_view path)
{
    std::size_t begin = 0;
    while (begin < path.size() && path[begin] == '?')
        ++begin;
    const std::size_t end = path.find('?', begin);
    return path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

const char* const kEmptyJsonBody = "{\n  \n}";

} // namespace

std::optional<ProxyConfiguration> RuleEditing::withFocusHost(const ProxyConfiguration& c,
                                                             const QString& host)
{
    const std::string normalized = HostPattern::normalize(host.toStdString());
    if (normalized.empty())
        return std::nullopt;
    const auto& hosts = c.focusHosts;
    if (std::find(hosts.begin(), hosts.end(), normalized) != hosts.end())
        return std::nullopt;
    ProxyConfiguration edited = c;
    edited.focusHosts.push_back(normalized);
    return edited;
}

ProxyConfiguration RuleEditing::withoutFocusHost(const ProxyConfiguration& c, const QString& host)
{
    ProxyConfiguration edited = c;
    std::erase(edited.focusHosts, host.toStdString());
    return edited;
}

std::vector<MockRule> RuleEditing::withMockFirst(const std::vector<MockRule>& rules,
                                                 const MockRule& rule)
{
    std::vector<MockRule> edited = rules;
    edited.insert(edited.begin(), rule);
    return edited;
}

std::vector<MockRule> RuleEditing::withoutMock(const std::vector<MockRule>& rules, const Uuid& id)
{
    std::vector<MockRule> edited = rules;
    std::erase_if(edited, [&](const MockRule& r) { return r.id == id; });
    return edited;
}

MockRule RuleEditing::mockRuleFor(const HTTPTransaction& transaction)
{
    const CapturedRequest& request = transaction.request;
    MockRule rule;
    rule.id = Uuid::random();
    rule.name = request.method + " " + request.host + std::string(pathBeforeQuery(request.path));
    rule.isEnabled = true;
    rule.method = request.method;
    rule.urlPattern = request.urlWithoutQuery();
    rule.delayMilliseconds = 0;
    if (const auto& response = transaction.response) {
        rule.statusCode = response->statusCode;
        if (auto contentType = response->headers.first("Content-Type"))
            rule.headers.push_back({"Content-Type", *contentType});
        // A truncated capture is used as it is.
        const DecodedBody decoded = BodyDecoder::decode(response->body, response->headers);
        if (auto pretty = decoded.prettyText())
            rule.body = std::move(*pretty);
        else if (decoded.text)
            rule.body = *decoded.text;
    } else {
        rule.statusCode = 200;
        rule.headers.push_back({"Content-Type", "application/json"});
        rule.body = kEmptyJsonBody;
    }
    return rule;
}

} // namespace qg
