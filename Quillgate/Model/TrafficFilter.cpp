#include "Model/TrafficFilter.h"

#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/model/Rules.h"
#include "QuillgateCore/session/SearchText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

namespace qg {

namespace {

using Key = TrafficFilter::Key;

struct KeyName
{
    Key key;
    std::string_view name;
};

constexpr std::array<KeyName, 9> kKeys{{{Key::domain, "domain"},
                                        {Key::method, "method"},
                                        {Key::statusCode, "status-code"},
                                        {Key::mimeType, "mime-type"},
                                        {Key::largerThan, "larger-than"},
                                        {Key::scheme, "scheme"},
                                        {Key::is, "is"},
                                        {Key::header, "header"},
                                        {Key::body, "body"}}};

// Other names people type for a key: what a status or a host is called elsewhere. Accepted,
// not offered as completions, so each key is offered once.
constexpr std::array<KeyName, 2> kAliases{{{Key::statusCode, "status"}, {Key::domain, "host"}}};

constexpr std::array<std::string_view, 6> kIsWords{
    "mocked", "tunnel", "failed", "in-flight", "focused", "imported"};

std::optional<Key> keyNamed(const QString& name)
{
    const std::string lower = name.toLower().toStdString();
    for (const auto& k : kKeys)
        if (k.name == lower)
            return k.key;
    for (const auto& k : kAliases)
        if (k.name == lower)
            return k.key;
    return std::nullopt;
}

// Traffic is nearly always ASCII; only other text pays for Unicode case mapping, which is the
// same mapping the query gets (QString::toLower), so both sides agree.
std::string lowered(std::string text)
{
    if (text::isAscii(text)) {
        for (char& c : text)
            c = text::asciiLower(c);
        return text;
    }
    return QString::fromStdString(text).toLower().toStdString();
}

// Spaces and tabs only: a line break typed into the field stays part of the query.
QString trimmedOfBlanks(const QString& searchText)
{
    qsizetype begin = 0;
    qsizetype end = searchText.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(searchText[begin]))
        ++begin;
    while (end > begin && blank(searchText[end - 1]))
        --end;
    return searchText.mid(begin, end - begin);
}

// One whitespace-separated piece of the text, quotes resolved.
struct Token
{
    qsizetype begin = 0;
    qsizetype end = 0;
    bool negated = false;
    bool quotedStart = false; // began with a quote (after any "-"): never a key
    QString content;          // without the "-" and the quote characters
    qsizetype colon = -1;     // first ":" in content that stood outside quotes, before any quote
};

std::vector<Token> tokenize(const QString& text)
{
    std::vector<Token> tokens;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i].isSpace()) {
            ++i;
            continue;
        }
        Token token;
        token.begin = i;
        if (text[i] == u'-' && i + 1 < n && !text[i + 1].isSpace()) {
            token.negated = true;
            ++i;
        }
        token.quotedStart = text[i] == u'"';
        bool inQuote = false;
        bool quoteSeen = false;
        while (i < n && (inQuote || !text[i].isSpace())) {
            const QChar c = text[i];
            if (c == u'"') {
                inQuote = !inQuote;
                quoteSeen = true;
            } else {
                if (c == u':' && !inQuote && !quoteSeen && token.colon < 0)
                    token.colon = token.content.size();
                token.content += c;
            }
            ++i;
        }
        token.end = i;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// A known key of the token, when it has one.
std::optional<Key> tokenKey(const Token& token)
{
    if (token.quotedStart || token.colon <= 0)
        return std::nullopt;
    return keyNamed(token.content.left(token.colon));
}

bool isMethodChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "500", "10k", "1.5M", "2kb": a byte count (k = 1024, M = 1024 × 1024).
std::optional<std::int64_t> parseSize(std::string_view text)
{
    std::size_t end = 0;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.'))
        ++end;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
    if (end == 0 || ec != std::errc() || ptr != text.data() + end || !std::isfinite(value))
        return std::nullopt;
    std::string_view suffix = text.substr(end);
    double scale = 1;
    if (suffix == "k" || suffix == "kb")
        scale = 1024;
    else if (suffix == "m" || suffix == "mb")
        scale = 1024.0 * 1024.0;
    else if (!suffix.empty() && suffix != "b")
        return std::nullopt;
    const double bytes = value * scale;
    if (bytes > 9.0e18)
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

// The media type of the response as written ("text/HTML" of "text/HTML; charset=utf-8"), or
// empty. Read in place: a filter looks at it for every stored transaction. Header names are
// tokens, so an ASCII comparison finds the header.
std::string_view mediaTypeView(const HTTPTransaction& t)
{
    if (!t.response)
        return {};
    for (const auto& header : t.response->headers) {
        if (text::equalsLowerAscii(header.name, "content-type")) {
            std::string_view type = header.value;
            return text::trimWhitespace(type.substr(0, type.find(';')));
        }
    }
    return {};
}

std::string mediaTypeOf(const HTTPTransaction& t)
{
    return lowered(std::string(mediaTypeView(t)));
}

// Whether `lowerPart` occurs in `text` ignoring case.
bool containsIgnoringCase(std::string_view text, std::string_view lowerPart)
{
    if (!text::isAscii(text))
        return lowered(std::string(text)).find(lowerPart) != std::string::npos;
    return std::search(
               text.begin(), text.end(), lowerPart.begin(), lowerPart.end(), [](char a, char b) {
                   return text::asciiLower(a) == b;
               }) != text.end();
}

} // namespace

TrafficFilter TrafficFilter::parse(const QString& text)
{
    TrafficFilter filter;
    const std::vector<Token> tokens = tokenize(text);
    filter.usesKeys_ = std::any_of(
        tokens.begin(), tokens.end(), [](const Token& t) { return tokenKey(t).has_value(); });
    if (!filter.usesKeys_) {
        const QString typed = trimmedOfBlanks(text);
        std::string query = typed.toLower().toStdString();
        if (!query.empty()) {
            filter.plainTerms_ << typed;
            filter.terms_.push_back(
                Term{Term::Type::word, Key::domain, false, std::move(query), 0, false});
        }
        return filter;
    }

    for (const Token& token : tokens) {
        const auto key = tokenKey(token);
        if (!key) {
            std::string word = token.content.toLower().toStdString();
            if (!word.empty()) {
                filter.plainTerms_ << text.mid(token.begin, token.end - token.begin);
                filter.terms_.push_back(
                    Term{Term::Type::word, Key::domain, token.negated, std::move(word), 0, false});
            }
            continue;
        }
        const QString typedValue = token.content.mid(token.colon + 1).trimmed();
        std::string value = typedValue.toLower().toStdString();
        if (*key == Key::header || *key == Key::body) {
            // ASCII letters only, as the session search lowers its text.
            value = typedValue.toStdString();
            searchText::lowerAscii(value);
        }
        Term term{Term::Type::key, *key, token.negated, value, 0, false};
        QString reason;
        switch (*key) {
        case Key::domain:
            if (HostPattern::normalize(value).empty())
                reason =
                    QStringLiteral("needs a host pattern, such as api.shop.test or *.shop.test");
            break;
        case Key::method:
            if (value.empty())
                reason = QStringLiteral("needs a method, such as GET");
            else if (!std::all_of(value.begin(), value.end(), isMethodChar))
                reason = QStringLiteral("\"%1\" is not a method name").arg(typedValue);
            break;
        case Key::statusCode:
            if (value.size() == 3 &&
                std::all_of(
                    value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                value[0] != '0') {
                term.number = std::stoll(value);
            } else if (value.size() == 3 && value[0] >= '1' && value[0] <= '9' && value[1] == 'x' &&
                       value[2] == 'x') {
                term.number = value[0] - '0';
                term.statusClass = true;
            } else {
                reason =
                    QStringLiteral("needs a status code, such as 404, or a class, such as 4xx");
            }
            break;
        case Key::mimeType:
            if (value.empty())
                reason = QStringLiteral("needs a MIME type, such as application/json or image/*");
            break;
        case Key::largerThan:
            if (auto size = parseSize(value))
                term.number = *size;
            else
                reason = QStringLiteral("needs a size in bytes, such as 500, 10k or 2M");
            break;
        case Key::scheme:
            if (value != "http" && value != "https")
                reason = QStringLiteral("needs http or https");
            break;
        case Key::is:
            if (std::find(kIsWords.begin(), kIsWords.end(), value) == kIsWords.end())
                reason = QStringLiteral(
                    "needs one of mocked, tunnel, failed, in-flight, focused, imported");
            break;
        case Key::header:
            if (value.empty())
                reason = QStringLiteral("needs a text, such as gzip or \"x-trace: 42\"");
            break;
        case Key::body:
            if (value.empty())
                reason = QStringLiteral("needs a text, such as \"out of stock\"");
            break;
        }
        if (!reason.isEmpty()) {
            filter.problems_.push_back(Problem{token.begin,
                                               token.end - token.begin,
                                               text.mid(token.begin, token.end - token.begin),
                                               reason});
            continue;
        }
        filter.terms_.push_back(std::move(term));
    }
    return filter;
}

QString TrafficFilter::problemText() const
{
    QStringList lines;
    for (const Problem& p : problems_)
        lines << QStringLiteral("%1: %2 (ignored)").arg(p.term, p.reason);
    return lines.join(u'\n');
}

QString TrafficFilter::keyNames()
{
    QStringList names;
    for (const auto& k : kKeys) {
        QString name = QString::fromLatin1(k.name.data(), static_cast<qsizetype>(k.name.size()));
        name += u':';
        for (const auto& alias : kAliases)
            if (alias.key == k.key)
                name += QStringLiteral(" (or %1:)")
                            .arg(QString::fromLatin1(alias.name.data(),
                                                     static_cast<qsizetype>(alias.name.size())));
        names << name;
    }
    return names.join(QStringLiteral(", "));
}

QString TrafficFilter::noMatchText() const
{
    QStringList lines;
    if (!problems_.empty())
        lines << problemText();
    lines << QStringLiteral("No requests match.");
    if (!plainTerms_.isEmpty()) {
        QStringList quoted;
        for (const QString& term : plainTerms_)
            quoted << u'"' + term + u'"';
        lines << (deep_ ? QStringLiteral("Read as plain text (part of the URL, method, status, a "
                                         "header or the first 64 KB of a body): %1")
                        : QStringLiteral(
                              "Read as plain text (part of the URL, method or status): %1"))
                     .arg(quoted.join(QStringLiteral(", ")));
    }
    lines << QStringLiteral("Keys: %1").arg(keyNames());
    return lines.join(u'\n');
}

bool TrafficFilter::matches(const HTTPTransaction& t,
                            std::string_view searchKey,
                            bool imported,
                            std::optional<std::size_t> releasedResponseBytes) const
{
    std::optional<std::string> bodies;
    for (const Term& term : terms_) {
        if (holds(term, t, searchKey, imported, releasedResponseBytes, bodies) == term.negated)
            return false;
    }
    return true;
}

bool TrafficFilter::matches(Part part,
                            const HTTPTransaction& t,
                            std::string_view searchKey,
                            bool imported,
                            std::optional<std::size_t> releasedResponseBytes) const
{
    std::optional<std::string> bodies;
    for (const Term& term : terms_) {
        if (isTextTerm(term) != (part == Part::textTerms))
            continue;
        if (holds(term, t, searchKey, imported, releasedResponseBytes, bodies) == term.negated)
            return false;
    }
    return true;
}

bool TrafficFilter::isTextTerm(const Term& term) const noexcept
{
    if (term.type == Term::Type::word)
        return deep_;
    return term.key == Key::header || term.key == Key::body;
}

TrafficFilter TrafficFilter::deeper() const
{
    TrafficFilter filter = *this;
    filter.deep_ = true;
    return filter;
}

bool TrafficFilter::canSearchDeeper() const
{
    return !deep_ && std::any_of(terms_.begin(), terms_.end(), [](const Term& term) {
        return term.type == Term::Type::word || term.key == Key::header || term.key == Key::body;
    });
}

std::vector<TrafficFilter::TextTerm> TrafficFilter::textTerms() const
{
    std::vector<TextTerm> terms;
    for (const Term& term : terms_) {
        if (!isTextTerm(term))
            continue;
        const TextTerm::Field field = term.type == Term::Type::word ? TextTerm::Field::word
                                      : term.key == Key::header     ? TextTerm::Field::header
                                                                    : TextTerm::Field::body;
        terms.push_back({field, term.negated, term.text});
    }
    return terms;
}

bool TrafficFilter::otherTermsReadHeads() const
{
    return std::any_of(terms_.begin(), terms_.end(), [this](const Term& term) {
        return !isTextTerm(term) && term.type == Term::Type::key && term.key == Key::mimeType;
    });
}

bool TrafficFilter::holds(const Term& term,
                          const HTTPTransaction& t,
                          std::string_view searchKey,
                          bool imported,
                          std::optional<std::size_t> releasedResponseBytes,
                          std::optional<std::string>& bodies) const
{
    auto inBodies = [&](const std::string& text) {
        if (!bodies)
            bodies = searchText::bodies(
                t, deep_ ? searchText::kDeepBodyPrefix : searchText::kBodyPrefix);
        return bodies->find(text) != std::string::npos;
    };
    if (term.type == Term::Type::word) {
        if (searchKey.find(term.text) != std::string_view::npos)
            return true;
        // The plain word is lowered by Qt's case mapping, the texts below by ASCII only: both
        // agree on ASCII, the text of nearly all traffic.
        return deep_ && (searchText::inHeaderLine(t, term.text) || inBodies(term.text));
    }
    switch (term.key) {
    case Key::domain:
        return HostPattern::matches(term.text, t.request.host);
    case Key::method:
        return text::equalsLowerAscii(t.request.method, term.text);
    case Key::statusCode:
        if (!t.response)
            return false;
        return term.statusClass ? t.response->statusCode / 100 == term.number
                                : t.response->statusCode == term.number;
    case Key::mimeType: {
        const std::string_view media = mediaTypeView(t);
        if (media.empty())
            return false;
        // A bare word ("json") is a part of the type; anything with "/" or "*" is the whole.
        if (term.text.find_first_of("/*") == std::string::npos)
            return containsIgnoringCase(media, term.text);
        return Glob::matches(term.text, media);
    }
    case Key::largerThan:
        return t.response && static_cast<std::int64_t>(releasedResponseBytes.value_or(
                                 capturedBodySize(*t.response))) > term.number;
    case Key::scheme:
        return t.request.scheme == term.text;
    case Key::is:
        if (term.text == "mocked")
            return t.kind.isMocked();
        if (term.text == "tunnel")
            return t.kind.isTunnel();
        if (term.text == "failed")
            return t.state.isFailed();
        if (term.text == "in-flight")
            return t.state.isInFlight();
        if (term.text == "focused")
            return t.isFocused;
        return imported;
    case Key::header:
        return searchText::inHeaderLine(t, term.text);
    case Key::body:
        return inBodies(term.text);
    }
    return false;
}

TrafficFilter::Completion TrafficFilter::completions(
    const QString& text, const std::vector<TransactionPtr>& transactions, int limit)
{
    std::vector<CountedTransaction> counted;
    counted.reserve(transactions.size());
    for (const auto& t : transactions)
        counted.push_back({t, 1});
    return completions(text, counted, limit);
}

TrafficFilter::Completion TrafficFilter::completions(
    const QString& text, const std::vector<CountedTransaction>& transactions, int limit)
{
    Completion completion;
    completion.replaceFrom = text.size();
    const std::vector<Token> tokens = tokenize(text);
    // Only the term under construction at the end of the text is completed.
    if (tokens.empty() || tokens.back().end != text.size())
        return completion;
    const Token& token = tokens.back();
    completion.replaceFrom = token.begin;
    const QString sign = token.negated ? QStringLiteral("-") : QString();

    if (token.colon < 0) {
        if (token.quotedStart || token.content.isEmpty())
            return completion;
        const QString typed = token.content.toLower();
        for (const auto& k : kKeys) {
            const QString name =
                QString::fromLatin1(k.name.data(), static_cast<qsizetype>(k.name.size()));
            if (name.startsWith(typed))
                completion.candidates << sign + name + u':';
        }
        return completion;
    }
    const auto key = tokenKey(token);
    if (!key)
        return completion;
    const QString keyText = token.content.left(token.colon).toLower();
    const std::string typed = token.content.mid(token.colon + 1).toLower().toStdString();

    std::vector<std::pair<std::string, std::int64_t>> values;
    if (*key == Key::is) {
        for (auto word : kIsWords)
            values.emplace_back(std::string(word), 0);
    } else {
        std::map<std::string, std::int64_t> counts;
        std::vector<std::string> seen;
        for (const auto& [t, weight] : transactions) {
            std::string value;
            switch (*key) {
            case Key::domain:
                value = t->request.host;
                break;
            case Key::method:
                value = t->request.method;
                break;
            case Key::statusCode:
                if (t->response)
                    value = std::to_string(t->response->statusCode);
                break;
            case Key::mimeType:
                value = mediaTypeOf(*t);
                break;
            case Key::scheme:
                value = t->request.scheme;
                break;
            case Key::header:
                // The header names seen, each once per transaction and lower-cased.
                for (const HeaderList* headers :
                     {&t->request.headers, t->response ? &t->response->headers : nullptr}) {
                    if (!headers)
                        continue;
                    for (const auto& h : *headers)
                        if (std::find(seen.begin(), seen.end(), lowered(h.name)) == seen.end())
                            seen.push_back(lowered(h.name));
                }
                for (auto& name : seen)
                    counts[std::move(name)] += weight;
                seen.clear();
                break;
            case Key::largerThan:
            case Key::is:
            case Key::body:
                break;
            }
            if (!value.empty())
                counts[value] += weight;
        }
        values.assign(counts.begin(), counts.end());
        std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
            return a.second > b.second;
        });
    }
    for (const auto& [value, count] : values) {
        if (completion.candidates.size() >= limit)
            break;
        if (!typed.empty() && lowered(value).find(typed) == std::string::npos)
            continue;
        QString shown = QString::fromStdString(value);
        if (shown.contains(u' '))
            shown = u'"' + shown + u'"';
        completion.candidates << sign + keyText + u':' + shown;
    }
    return completion;
}

std::string TrafficFilter::searchKeyOf(const HTTPTransaction& t)
{
    std::string key = t.request.urlString();
    key += ' ';
    key += t.request.method;
    key += ' ';
    key += t.response ? std::to_string(t.response->statusCode) : std::string("0");
    return lowered(std::move(key));
}

} // namespace qg
