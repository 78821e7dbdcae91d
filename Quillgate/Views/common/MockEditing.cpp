#include "Views/common/MockEditing.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qg {

namespace HTTPStatusText {

QString reason(std::int64_t code)
{
    static constexpr std::array<std::pair<int, const char*>, 16> kPhrases{{
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {409, "Conflict"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    }};
    for (const auto& [known, phrase] : kPhrases) {
        if (known == code)
            return QString::fromLatin1(phrase);
    }
    return {};
}

} // namespace HTTPStatusText

namespace MockEditing {

namespace {

// Whitespace that a header line may carry around its name and value: spaces, tabs and the
// other space separators, never line breaks (the text is split at those first).
bool isTrimmable(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text[begin]))
        ++begin;
    while (end > begin && isTrimmable(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

} // namespace

std::optional<std::int64_t> decimalInteger(const QString& text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Enough digits to hold any status or port; more would overflow and are refused.
    constexpr std::int64_t kLimit = std::int64_t(1) << 53;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > kLimit)
            return std::nullopt;
    }
    return negative ? -value : value;
}

HeaderList parseHeaders(const QString& text)
{
    HeaderList headers;
    const auto lines = QStringView(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QStringView line : lines) {
        qsizetype start = 0;
        while (start < line.size() && line[start] == QLatin1Char(':'))
            ++start;
        line = line.mid(start);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0 || colon == line.size() - 1)
            continue;
        const QString name = trimmed(line.left(colon));
        if (name.isEmpty())
            continue;
        headers.push_back({name.toStdString(), trimmed(line.mid(colon + 1)).toStdString()});
    }
    return headers;
}

QString headersText(const HeaderList& headers)
{
    QStringList lines;
    for (const HTTPHeader& header : headers)
        lines << QString::fromStdString(header.name) + QStringLiteral(": ") +
                     QString::fromStdString(header.value);
    return lines.join(QLatin1Char('\n'));
}

std::optional<std::int64_t> statusCode(const QString& text)
{
    const auto code = decimalInteger(text);
    if (!code || *code < 100 || *code > 599)
        return std::nullopt;
    return code;
}

std::optional<std::int64_t> delayMilliseconds(const QString& text, const QLocale& locale)
{
    bool ok = false;
    const qlonglong value = locale.toLongLong(text, &ok);
    if (!ok)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

QString delayText(std::int64_t milliseconds, const QLocale& locale)
{
    return locale.toString(static_cast<qlonglong>(milliseconds));
}

MockRule newRule()
{
    MockRule rule;
    rule.id = Uuid::random();
    rule.name = "New mock";
    rule.isEnabled = true;
    rule.method = "ANY";
    rule.urlPattern.clear();
    rule.statusCode = 200;
    rule.headers = HeaderList{{"Content-Type", "application/json"}};
    rule.body = "{\n  \n}";
    rule.delayMilliseconds = 0;
    return rule;
}

MockRule duplicate(const MockRule& rule)
{
    MockRule copy = rule;
    copy.id = Uuid::random();
    copy.name += " copy";
    return copy;
}

QString activeCountText(const std::vector<MockRule>& rules)
{
    const auto active =
        std::count_if(rules.begin(), rules.end(), [](const MockRule& r) { return r.isEnabled; });
    return QStringLiteral("%1 active").arg(static_cast<qlonglong>(active));
}

QString displayName(const MockRule& rule)
{
    return rule.name.empty() ? QStringLiteral("Untitled mock") : QString::fromStdString(rule.name);
}

QString displayPattern(const MockRule& rule)
{
    return rule.urlPattern.empty() ? QStringLiteral("No URL pattern")
                                   : QString::fromStdString(rule.urlPattern);
}

} // namespace MockEditing
} // namespace qg
