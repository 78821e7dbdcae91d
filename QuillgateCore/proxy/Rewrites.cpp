#include "QuillgateCore/proxy/Rewrites.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/model/Rules.h"
#include "QuillgateCore/proxy/SelfConnection.h"

#include <algorithm>
#include <re2/re2.h>
#include <tuple>

namespace qg {

namespace {

using Kind = RewriteAction::Kind;

void removeHeader(HeaderList& headers, std::string_view name)
{
    headers.erase(std::remove_if(headers.begin(),
                                 headers.end(),
                                 [name](const HTTPHeader& header) {
                                     return text::equalsIgnoringAsciiCase(header.name, name);
                                 }),
                  headers.end());
}

// Every header of that name replaced by one, where the first of them stood (at the end when
// there was none), so the origin or client sees the order it would have.
void setHeader(HeaderList& headers, const std::string& name, const std::string& value)
{
    auto first = std::find_if(headers.begin(), headers.end(), [&](const HTTPHeader& header) {
        return text::equalsIgnoringAsciiCase(header.name, name);
    });
    if (first == headers.end()) {
        headers.push_back({name, value});
        return;
    }
    const auto at = static_cast<std::size_t>(first - headers.begin());
    removeHeader(headers, name);
    headers.insert(headers.begin() + static_cast<std::ptrdiff_t>(at), {name, value});
}

std::int64_t defaultPort(std::string_view scheme)
{
    return scheme == "https" ? 443 : 80;
}

void mapRemote(CapturedRequest& request, const RewriteAction& action)
{
    const bool wasDefaultPort = request.isDefaultPort();
    if (!action.scheme.empty())
        request.scheme = action.scheme;
    if (!action.host.empty())
        request.host = action.host;
    if (action.port != 0)
        request.port = action.port;
    else if (wasDefaultPort)
        request.port = defaultPort(request.scheme);
    // The origin gets the Host of where the request now goes, as a client sending it there
    // would have written it.
    const bool literalV6 = request.host.find(':') != std::string::npos;
    std::string host;
    if (literalV6)
        host.append("[").append(request.host).append("]");
    else
        host = request.host;
    if (!request.isDefaultPort())
        host.append(":").append(std::to_string(request.port));
    setHeader(request.headers, "Host", host);
}

// "Body left unchanged: {why}", the record's note of a body replace not done.
std::string unchangedNote(std::string_view why)
{
    return std::string("Body left unchanged: ").append(why);
}

std::string overBoundNote(std::string_view after = {})
{
    return unchangedNote("over ")
        .append(std::to_string(RewriteRuleList::kMaxBodyBytes >> 20))
        .append(" MiB")
        .append(after);
}

// Every match of one replace action; false when nothing matched.
bool replaceAll(std::string& body, const RewriteAction& action, const re2::RE2* regex)
{
    if (regex)
        return RE2::GlobalReplace(&body, *regex, action.replacement) > 0;
    if (action.find.empty())
        return false;
    std::string out;
    std::size_t from = 0;
    std::size_t at = body.find(action.find);
    if (at == std::string::npos)
        return false;
    out.reserve(body.size());
    for (; at != std::string::npos; at = body.find(action.find, from)) {
        out.append(body, from, at - from).append(action.replacement);
        from = at + action.find.size();
    }
    out.append(body, from);
    body = std::move(out);
    return true;
}

// Makes the body plain text to replace in: an inflated gzip or deflate body loses its
// Content-Encoding. False (and a note) when it cannot be.
bool decodeForReplace(std::string& body, HeaderList& headers, std::string& note)
{
    if (body.size() > RewriteRuleList::kMaxBodyBytes) {
        note = overBoundNote();
        return false;
    }
    const auto coding = headers.first("Content-Encoding");
    if (!coding || text::equalsIgnoringAsciiCase(text::trimSpacesAndTabs(*coding), "identity"))
        return true;
    const std::string_view name = text::trimSpacesAndTabs(*coding);
    if (!text::equalsIgnoringAsciiCase(name, "gzip") &&
        !text::equalsIgnoringAsciiCase(name, "x-gzip") &&
        !text::equalsIgnoringAsciiCase(name, "deflate")) {
        note = unchangedNote("encoded as ").append(name);
        return false;
    }
    auto inflated = BodyDecoder::inflateUpTo(body, RewriteRuleList::kMaxBodyBytes + 1);
    if (!inflated || !inflated->complete ||
        inflated->data.size() > RewriteRuleList::kMaxBodyBytes) {
        note = inflated && inflated->data.size() > RewriteRuleList::kMaxBodyBytes
                   ? overBoundNote(" inflated")
                   : unchangedNote("it does not inflate");
        return false;
    }
    body.assign(inflated->data.view());
    removeHeader(headers, "Content-Encoding");
    return true;
}

} // namespace

Rewrites Rewrites::rewriteRequest(const RewriteRuleList& rules, CapturedRequest& request)
{
    Rewrites out;
    if (rules.empty())
        return out;
    {
        const MockMatchSubjects subjects(request);
        for (std::size_t i = 0; i < rules.rules().size(); ++i) {
            const RewriteRule& rule = rules.rules()[i];
            if (!rule.actions.empty() &&
                ruleMatches(rule.isEnabled, rule.method, rule.urlPattern, subjects))
                out.matched_.push_back(i);
        }
    }
    if (out.matched_.empty())
        return out;
    out.rules_ = rules;
    bool bodyReady = false;
    bool bodyUsable = true;
    std::string body;
    for (std::size_t i : out.matched_) {
        const RewriteRule& rule = rules.rules()[i];
        out.names_.push_back(rule.name);
        for (std::size_t j = 0; j < rule.actions.size(); ++j) {
            const RewriteAction& action = rule.actions[j];
            switch (action.kind) {
            case Kind::mapRemote: {
                const auto was = std::make_tuple(request.scheme, request.host, request.port);
                mapRemote(request, action);
                out.mapped_ =
                    out.mapped_ || was != std::tie(request.scheme, request.host, request.port);
                break;
            }
            case Kind::setRequestHeader:
                setHeader(request.headers, action.name, action.value);
                break;
            case Kind::removeRequestHeader:
                removeHeader(request.headers, action.name);
                break;
            case Kind::replaceRequestBody:
                if (!bodyReady) {
                    bodyReady = true;
                    body.assign(request.body.view());
                    bodyUsable = decodeForReplace(body, request.headers, out.note_);
                }
                if (bodyUsable)
                    replaceAll(body, action, rules.regex(i, j));
                break;
            case Kind::replaceResponseBody:
                out.holdsResponseBody_ = true;
                out.changesResponse_ = true;
                break;
            case Kind::setResponseHeader:
            case Kind::removeResponseHeader:
            case Kind::setStatus:
                out.changesResponse_ = true;
                break;
            }
        }
    }
    // The origin's Content-Length is written from the body's size (originRequestHead).
    if (bodyReady && bodyUsable)
        request.body = Bytes(std::move(body));
    return out;
}

void Rewrites::rewriteResponse(std::int64_t& status, HeaderList& headers, std::string* body)
{
    bool bodyUsable = body != nullptr;
    bool bodyReady = false;
    for (std::size_t i : matched_) {
        const RewriteRule& rule = rules_.rules()[i];
        for (std::size_t j = 0; j < rule.actions.size(); ++j) {
            const RewriteAction& action = rule.actions[j];
            switch (action.kind) {
            case Kind::setResponseHeader:
                setHeader(headers, action.name, action.value);
                break;
            case Kind::removeResponseHeader:
                removeHeader(headers, action.name);
                break;
            case Kind::setStatus:
                status = action.status;
                break;
            case Kind::replaceResponseBody:
                if (!bodyUsable)
                    break;
                if (!bodyReady) {
                    bodyReady = true;
                    bodyUsable = decodeForReplace(*body, headers, note_);
                    if (!bodyUsable)
                        break;
                }
                replaceAll(*body, action, rules_.regex(i, j));
                break;
            default:
                break;
            }
        }
    }
    if (bodyReady && bodyUsable) {
        // The whole body is known now: it goes with its length, whatever framing it came in.
        removeHeader(headers, "Transfer-Encoding");
        setHeader(headers, "Content-Length", std::to_string(body->size()));
    }
}

void Rewrites::bodyOverLimit(std::int64_t& status, HeaderList& headers)
{
    note_ = overBoundNote();
    rewriteResponse(status, headers, nullptr);
}

void Rewrites::record(HTTPTransaction& transaction) const
{
    transaction.rewrittenBy = names_;
    transaction.rewriteNote = note_;
}

std::optional<LocalReply::Answer> Rewrites::refuseMapped(const CapturedRequest& request,
                                                         const HostAllowList& hosts,
                                                         std::uint16_t listenPort,
                                                         bool closeAfter)
{
    if (!hosts.allows(request.host))
        return LocalReply::Answer{403, HostAllowList::refusalText(request.host), closeAfter};
    if (SelfConnection::names(request.host, request.port, listenPort))
        return LocalReply::Answer{
            508, SelfConnection::refusalText(request.host, request.port), closeAfter};
    return std::nullopt;
}

} // namespace qg
