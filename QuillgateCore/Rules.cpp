#include "Rules.h"

#include "UnicodeText.h"

namespace qg {

namespace {

// The matcher itself, over two sequences of already lower-cased characters. One remembered star
// is enough: a later "*" supersedes an earlier one because it can absorb anything the earlier
// could, so backtracking never needs to go further back than the last star.
template <typename PatternAt, typename SubjectAt>
bool globCore(std::size_t patternLength, PatternAt patternAt, std::size_t subjectLength,
              SubjectAt subjectAt)
{
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t p = 0;
    std::size_t s = 0;
    std::size_t starPattern = kNone;
    std::size_t starSubject = 0;
    while (s < subjectLength) {
        if (p < patternLength) {
            char32_t pc = patternAt(p);
            // Equality first, so "*" facing "*" is consumed as a literal.
            if (pc == U'?' || pc == subjectAt(s)) {
                ++p;
                ++s;
                continue;
            }
            if (pc == U'*') {
                starPattern = p;
                starSubject = s;
                ++p;
                continue;
            }
        }
        if (starPattern == kNone)
            return false;
        p = starPattern + 1;
        s = ++starSubject;
    }
    while (p < patternLength && patternAt(p) == U'*')
        ++p;
    return p == patternLength;
}

bool globAscii(std::string_view pattern, std::string_view subject)
{
    return globCore(
        pattern.size(), [&](std::size_t i) { return static_cast<char32_t>(text::asciiLower(pattern[i])); },
        subject.size(), [&](std::size_t i) { return static_cast<char32_t>(text::asciiLower(subject[i])); });
}

bool globLowered(const std::u32string& pattern, const std::u32string& subject)
{
    return globCore(
        pattern.size(), [&](std::size_t i) { return pattern[i]; }, subject.size(),
        [&](std::size_t i) { return subject[i]; });
}

// Steps 2 to 4 of host normalisation, on text already trimmed (and lower-cased when needed).
std::string_view stripToHost(std::string_view text)
{
    if (auto at = text.find("://"); at != std::string_view::npos)
        text.remove_prefix(at + 3);
    if (auto at = text.find('/'); at != std::string_view::npos)
        text = text.substr(0, at);
    if (auto at = text.find(':'); at != std::string_view::npos)
        text = text.substr(0, at);
    return text;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::asciiLower(a[i]) != text::asciiLower(b[i]))
            return false;
    return true;
}

std::string_view trimSpacesAndTabs(std::string_view text)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::size_t schemePrefixLength(std::string_view url)
{
    std::size_t i = 0;
    while (i < url.size() && url[i] >= 'a' && url[i] <= 'z')
        ++i;
    if (i > 0 && url.substr(i, 3) == "://")
        return i + 3;
    return 0;
}

MockMatchSubjects::Subject makeSubject(std::string_view text)
{
    MockMatchSubjects::Subject subject;
    subject.text = text;
    subject.ascii = text::isAscii(text);
    return subject;
}

} // namespace

bool Glob::matches(std::string_view pattern, std::string_view subject)
{
    if (text::isAscii(pattern) && text::isAscii(subject))
        return globAscii(pattern, subject);
    return globLowered(text::lowerCodePoints(pattern), text::lowerCodePoints(subject));
}

std::string HostPattern::normalize(std::string_view text)
{
    return std::string(stripToHost(text::toLower(text::trimWhitespace(text))));
}

bool HostPattern::matches(std::string_view pattern, std::string_view host)
{
    std::string_view trimmed = text::trimWhitespace(pattern);
    if (text::isAscii(trimmed) && text::isAscii(host)) {
        // ASCII lower-casing cannot create or move "://", "/" or ":", so the pattern is cut on
        // its original letters and compared case-insensitively, without a copy.
        std::string_view bare = stripToHost(trimmed);
        if (bare.empty())
            return false;
        if (globAscii(bare, host))
            return true;
        if (bare.find('*') != std::string_view::npos || host.size() <= bare.size())
            return false;
        return host[host.size() - bare.size() - 1] == '.' &&
               asciiEqualsIgnoringCase(host.substr(host.size() - bare.size()), bare);
    }
    std::string bare = normalize(pattern);
    if (bare.empty())
        return false;
    std::string lowerHost = text::toLower(host);
    if (globLowered(text::lowerCodePoints(bare), text::lowerCodePoints(lowerHost)))
        return true;
    if (bare.find('*') != std::string::npos || lowerHost.size() <= bare.size())
        return false;
    return lowerHost[lowerHost.size() - bare.size() - 1] == '.' &&
           std::string_view(lowerHost).substr(lowerHost.size() - bare.size()) == bare;
}

bool ProxyConfiguration::isFocused(std::string_view host) const
{
    for (const std::string& pattern : focusHosts)
        if (HostPattern::matches(pattern, host))
            return true;
    return false;
}

bool ProxyConfiguration::shouldDecrypt(std::string_view host) const
{
    return interceptScope == QuillgateScope::allHosts || isFocused(host);
}

const std::u32string& MockMatchSubjects::Subject::loweredCodePoints() const
{
    if (!lowered)
        lowered = text::lowerCodePoints(text);
    return *lowered;
}

MockMatchSubjects::MockMatchSubjects(const CapturedRequest& request)
    : method_(request.method),
      withoutQueryText_(request.urlWithoutQuery()),
      fullText_(request.urlString())
{
    withoutQuery_ = makeSubject(withoutQueryText_);
    full_ = makeSubject(fullText_);
    if (std::size_t prefix = schemePrefixLength(withoutQueryText_); prefix > 0)
        withoutScheme_ = makeSubject(std::string_view(withoutQueryText_).substr(prefix));
}

bool ruleMatches(const MockRule& rule, const MockMatchSubjects& subjects)
{
    if (!rule.isEnabled)
        return false;
    std::string_view pattern = trimSpacesAndTabs(rule.urlPattern);
    if (pattern.empty())
        return false;
    if (rule.method != "ANY" && !text::equalsIgnoringCase(rule.method, subjects.method()))
        return false;

    const bool patternAscii = text::isAscii(pattern);
    std::optional<std::u32string> loweredPattern;
    auto globs = [&](const MockMatchSubjects::Subject& subject) {
        if (patternAscii && subject.ascii)
            return globAscii(pattern, subject.text);
        if (!loweredPattern)
            loweredPattern = text::lowerCodePoints(pattern);
        return globLowered(*loweredPattern, subject.loweredCodePoints());
    };
    if (globs(subjects.withoutQuery()) || globs(subjects.full()))
        return true;
    return pattern.find("://") == std::string_view::npos && subjects.withoutScheme() &&
           globs(*subjects.withoutScheme());
}

bool MockRule::matches(const CapturedRequest& request) const
{
    return ruleMatches(*this, MockMatchSubjects(request));
}

} // namespace qg
