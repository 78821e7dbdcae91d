#pragma once

#include <string>
#include <string_view>

// The two small pattern languages: URL globs (mock rules) and host patterns (the focus list).
// Pure functions of their arguments, callable from any thread; nothing is cached.
//
// Texts are UTF-8. Both sides are lower-cased with Unicode's full, language-neutral lower-case
// mapping (ICU), and a "character" is one Unicode code point: "?" matches "é" whatever its byte
// length, but a letter and a combining accent written separately are two characters. Ill-formed
// UTF-8 is read as U+FFFD, as a Unicode string made from those bytes would hold it. Pure ASCII
// texts (the usual case) are compared in place without ICU or allocation.
//
// A "*" of the pattern is a wildcard everywhere, also where it meets a "*" of the subject, so a
// pattern of stars alone matches every subject.
namespace qg {

struct Glob
{
    // The whole subject matches the pattern: "*" is any run of characters (dots and slashes
    // included), "?" exactly one, everything else itself; no escape; case-insensitive.
    static bool matches(std::string_view pattern, std::string_view subject);
};

struct HostPattern
{
    // Trimmed, lower-cased, scheme ("...://"), path ("/...") and port (":...") removed. A
    // leading "*." or "." stays.
    static std::string normalize(std::string_view text);

    // The normalised pattern globs the lower-cased host, or (for a pattern without "*") the host
    // is a subdomain of it at a label boundary. An empty pattern matches nothing.
    static bool matches(std::string_view pattern, std::string_view host);
};

} // namespace qg

#include "QuillgateCore/model/Models.h"

#include <optional>

namespace qg {

// The URL forms of one request that mock rules are matched against, built once per request so
// that a scan over many rules does not rebuild them for every rule. Refers to the request's
// method, so the request must outlive it.
class MockMatchSubjects
{
  public:
    explicit MockMatchSubjects(const CapturedRequest& request);
    MockMatchSubjects(const MockMatchSubjects&) = delete;
    MockMatchSubjects& operator=(const MockMatchSubjects&) = delete;

    // One candidate text. An ASCII text is stored lower-cased already; any other keeps its
    // original bytes and gets its lower-cased code points on first need.
    struct Subject
    {
        std::string_view text;
        bool ascii = true;
        mutable std::optional<std::u32string> lowered;
        const std::u32string& loweredCodePoints() const;
    };

    std::string_view method() const noexcept { return method_; }
    const Subject& withoutQuery() const noexcept { return withoutQuery_; }
    const Subject& full() const noexcept { return full_; }
    // False when the URL has no query, so full() repeats withoutQuery().
    bool fullDiffers() const noexcept { return fullText_ != withoutQueryText_; }
    // withoutQuery() without a leading "[a-z]+://"; nothing when there is no such prefix.
    const std::optional<Subject>& withoutScheme() const noexcept { return withoutScheme_; }

  private:
    std::string_view method_;
    std::string withoutQueryText_;
    std::string fullText_;
    Subject withoutQuery_;
    Subject full_;
    std::optional<Subject> withoutScheme_;
};

// MockRule::matches over subjects prepared once.
bool ruleMatches(const MockRule& rule, const MockMatchSubjects& subjects);
// The same matching for any rule made of these three (rewrite rules use it too).
bool ruleMatches(bool isEnabled,
                 std::string_view method,
                 std::string_view urlPattern,
                 const MockMatchSubjects& subjects);

} // namespace qg
