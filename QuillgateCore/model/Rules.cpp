#include "QuillgateCore/model/Rules.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"

namespace qg {

using text::trimSpacesAndTabs;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The matcher itself, over two sequences of already lower-cased characters, positions
// [p, patternEnd) and [s, subjectEnd). One remembered star is enough: a later "*" supersedes an
// earlier one because it can absorb anything the earlier could.
template <typename PatternAt, typename SubjectAt>
bool starLoop(std::size_t p,
              std::size_t patternEnd,
              PatternAt patternAt,
              std::size_t s,
              std::size_t subjectEnd,
              SubjectAt subjectAt)
{
    std::size_t starPattern = kNone;
    std::size_t starSubject = 0;
    while (s < subjectEnd) {
        if (p < patternEnd) {
            char32_t pc = patternAt(p);
            // The star test comes first: a "*" of the pattern is always a wildcard, also where it
            // meets a "*" of the subject, or "*" alone would not match a subject starting with one.
            if (pc == U'*') {
                starPattern = p;
                starSubject = s;
                ++p;
                continue;
            }
            if (pc == U'?' || pc == subjectAt(s)) {
                ++p;
                ++s;
                continue;
            }
        }
        if (starPattern == kNone)
            return false;
        p = starPattern + 1;
        s = ++starSubject;
    }
    while (p < patternEnd && patternAt(p) == U'*')
        ++p;
    return p == patternEnd;
}

template <typename Text>
void findStars(const Text& pattern, std::size_t& firstStar, std::size_t& lastStar)
{
    firstStar = lastStar = kNone;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            if (firstStar == kNone)
                firstStar = i;
            lastStar = i;
        }
    }
}

// Whole-subject match, given where the pattern's first and last stars are. The loop above is an
// ordinary complete wildcard matcher, so the literal head
// before the first star must match the subject's head and the tail after the last star its
// tail, character for character; checking those first turns most misses into a few comparisons
// and leaves the loop only the middle.
template <typename PatternAt, typename SubjectAt>
bool globCore(std::size_t patternLength,
              PatternAt patternAt,
              std::size_t firstStar,
              std::size_t lastStar,
              std::size_t subjectLength,
              SubjectAt subjectAt)
{

    auto same = [&](std::size_t pi, std::size_t si) {
        char32_t pc = patternAt(pi);
        return pc == U'?' || pc == subjectAt(si);
    };
    if (firstStar == kNone) {
        if (patternLength != subjectLength)
            return false;
        for (std::size_t i = 0; i < patternLength; ++i)
            if (!same(i, i))
                return false;
        return true;
    }
    const std::size_t tail = patternLength - lastStar - 1;
    if (subjectLength < firstStar + tail)
        return false;
    for (std::size_t i = 0; i < firstStar; ++i)
        if (!same(i, i))
            return false;
    for (std::size_t i = 0; i < tail; ++i)
        if (!same(lastStar + 1 + i, subjectLength - tail + i))
            return false;
    return starLoop(firstStar, lastStar + 1, patternAt, firstStar, subjectLength - tail, subjectAt);
}

enum class Quick {
    noMatch,
    match,
    needsUnicode, // the pattern has a non-ASCII byte where it mattered
};

// The same decision as globCore for an ASCII subject, made while walking the pattern once from
// each end, so a miss usually costs a few comparisons and no full pass. Lower-casing leaves ASCII
// letters ASCII and never shortens text, so a mismatch or a length shortfall found among ASCII
// pattern bytes holds for the Unicode reading too; the first non-ASCII pattern byte that would
// have to be compared hands the decision to the code-point matcher instead.
template <typename SubjectAt>
Quick quickGlob(std::string_view pattern, std::size_t subjectLength, SubjectAt subjectAt)
{
    auto patternAt = [&](std::size_t i) {
        return static_cast<char32_t>(text::asciiLower(pattern[i]));
    };
    std::size_t head = 0;
    for (; head < pattern.size(); ++head) {
        char c = pattern[head];
        if (c == '*')
            break;
        if (!text::isAsciiByte(c))
            return Quick::needsUnicode;
        if (head >= subjectLength || (c != '?' && patternAt(head) != subjectAt(head)))
            return Quick::noMatch;
    }
    if (head == pattern.size())
        return head == subjectLength ? Quick::match : Quick::noMatch;

    // pattern[head] is "*", so this walk back stops at the latest there.
    std::size_t p = pattern.size();
    std::size_t s = subjectLength;
    while (pattern[p - 1] != '*') {
        char c = pattern[p - 1];
        if (!text::isAsciiByte(c))
            return Quick::needsUnicode;
        if (s <= head || (c != '?' && patternAt(p - 1) != subjectAt(s - 1)))
            return Quick::noMatch;
        --p;
        --s;
    }
    for (std::size_t i = head; i < p; ++i)
        if (!text::isAsciiByte(pattern[i]))
            return Quick::needsUnicode;
    return starLoop(head, p, patternAt, head, s, subjectAt) ? Quick::match : Quick::noMatch;
}

bool globLowered(const std::u32string& pattern, const std::u32string& subject)
{
    std::size_t firstStar, lastStar;
    findStars(pattern, firstStar, lastStar);
    return globCore(
        pattern.size(),
        [&](std::size_t i) { return pattern[i]; },
        firstStar,
        lastStar,
        subject.size(),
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

std::size_t schemePrefixLength(std::string_view url)
{
    std::size_t i = 0;
    while (i < url.size() && url[i] >= 'a' && url[i] <= 'z')
        ++i;
    if (i > 0 && url.substr(i, 3) == "://")
        return i + 3;
    return 0;
}

// Lower-cases an ASCII text in place, so that matching many rules against it lowers only the
// patterns' letters.
bool lowerIfAscii(std::string& text)
{
    if (!text::isAscii(text))
        return false;
    for (char& c : text)
        c = text::asciiLower(c);
    return true;
}

MockMatchSubjects::Subject makeSubject(std::string_view text, bool asciiLowered)
{
    MockMatchSubjects::Subject subject;
    subject.text = text;
    subject.ascii = asciiLowered;
    return subject;
}

} // namespace

bool Glob::matches(std::string_view pattern, std::string_view subject)
{
    if (text::isAscii(subject)) {
        Quick quick = quickGlob(pattern, subject.size(), [&](std::size_t i) {
            return static_cast<char32_t>(text::asciiLower(subject[i]));
        });
        if (quick != Quick::needsUnicode)
            return quick == Quick::match;
    }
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
        if (Glob::matches(bare, host))
            return true;
        if (bare.find('*') != std::string_view::npos || host.size() <= bare.size())
            return false;
        return host[host.size() - bare.size() - 1] == '.' &&
               text::equalsIgnoringAsciiCase(host.substr(host.size() - bare.size()), bare);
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
    : method_(request.method), withoutQueryText_(request.urlWithoutQuery()),
      fullText_(request.urlString())
{
    // The scheme prefix is looked for in the original letters ("HTTP://" is not stripped).
    std::size_t prefix = schemePrefixLength(withoutQueryText_);
    bool withoutQueryAscii = lowerIfAscii(withoutQueryText_);
    bool fullAscii = lowerIfAscii(fullText_);
    withoutQuery_ = makeSubject(withoutQueryText_, withoutQueryAscii);
    full_ = makeSubject(fullText_, fullAscii);
    if (prefix > 0)
        withoutScheme_ =
            makeSubject(std::string_view(withoutQueryText_).substr(prefix), withoutQueryAscii);
}

bool ruleMatches(const MockRule& rule, const MockMatchSubjects& subjects)
{
    return ruleMatches(rule.isEnabled, rule.method, rule.urlPattern, subjects);
}

bool ruleMatches(bool isEnabled,
                 std::string_view method,
                 std::string_view urlPattern,
                 const MockMatchSubjects& subjects)
{
    if (!isEnabled)
        return false;
    std::string_view pattern = trimSpacesAndTabs(urlPattern);
    if (pattern.empty())
        return false;
    if (method != "ANY" && !text::equalsIgnoringCase(method, subjects.method()))
        return false;

    std::optional<std::u32string> loweredPattern;
    auto globs = [&](const MockMatchSubjects::Subject& subject) {
        if (subject.ascii) {
            std::string_view lowered = subject.text;
            Quick quick = quickGlob(pattern, lowered.size(), [&](std::size_t i) {
                return static_cast<char32_t>(static_cast<unsigned char>(lowered[i]));
            });
            if (quick != Quick::needsUnicode)
                return quick == Quick::match;
        }
        if (!loweredPattern)
            loweredPattern = text::lowerCodePoints(pattern);
        return globLowered(*loweredPattern, subject.loweredCodePoints());
    };
    if (globs(subjects.withoutQuery()) || (subjects.fullDiffers() && globs(subjects.full())))
        return true;
    return subjects.withoutScheme() && pattern.find("://") == std::string_view::npos &&
           globs(*subjects.withoutScheme());
}

bool MockRule::matches(const CapturedRequest& request) const
{
    return ruleMatches(*this, MockMatchSubjects(request));
}

} // namespace qg
