#include "Views/detail/PausedEditing.h"

#include "App/Replays.h"
#include "QuillgateCore/http/RequestTarget.h"
#include "Views/common/MockEditing.h"

#include <QByteArray>

namespace qg::PausedEditing {
namespace {

QString qt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Bytes bytesOf(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return Bytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

} // namespace

std::variant<CapturedRequest, QString> request(const ResendEditing::Fields& fields,
                                               const CapturedRequest& held)
{
    const auto uri = http::parseAbsoluteURI(fields.url.trimmed().toStdString());
    if (uri && uri->scheme != held.scheme)
        return QStringLiteral("The URL must keep the scheme the request came with (%1).")
            .arg(qt(held.scheme));
    // The resend editor's rules for everything else, over an http form of the same address.
    ResendEditing::Fields plain = fields;
    if (uri && uri->scheme == "https")
        plain.url = QStringLiteral("http") + fields.url.trimmed().mid(5);
    auto made = ResendEditing::request(plain);
    if (auto* request = std::get_if<CapturedRequest>(&made)) {
        request->scheme = held.scheme;
        request->port = uri->port;
    }
    return made;
}

ResponseFields fieldsOf(const CapturedResponse& response)
{
    ResponseFields fields;
    fields.status = QString::number(response.statusCode);
    fields.headers = MockEditing::headersText(response.headers);
    if (ResendEditing::isTextBody(response.body))
        fields.body = qt(std::string(response.body.view()));
    else
        fields.bytes = response.body;
    return fields;
}

std::variant<CapturedResponse, QString> response(const ResponseFields& fields,
                                                 const CapturedResponse& held)
{
    const auto code = MockEditing::decimalInteger(fields.status.trimmed());
    if (!code || *code < 100 || *code > 599)
        return QStringLiteral("The status must be a number from 100 to 599.");
    CapturedResponse out;
    out.statusCode = *code;
    out.reasonPhrase =
        *code == held.statusCode ? held.reasonPhrase : HTTPStatusText::reason(*code).toStdString();
    out.headers = MockEditing::parseHeaders(fields.headers);
    out.body = fields.body ? bytesOf(*fields.body) : fields.bytes;
    return out;
}

QStringList traceLines(const HTTPTransaction& t)
{
    QStringList lines;
    if (!t.breakpoint)
        return lines;
    const BreakpointTrace& trace = *t.breakpoint;
    lines << QStringLiteral("Paused by %1").arg(qt(trace.ruleName));
    if (trace.originalRequest) {
        const QStringList changed = Replays::changes(*trace.originalRequest, t.request);
        lines << (changed.isEmpty()
                      ? QStringLiteral("Request sent as it came")
                      : QStringLiteral("Request edited: ") + changed.join(QStringLiteral("; ")));
    }
    if (trace.originalResponse && t.response) {
        const CapturedResponse& before = *trace.originalResponse;
        const CapturedResponse& sent = *t.response;
        QStringList changed;
        if (before.statusCode != sent.statusCode)
            changed << QStringLiteral("Status changed: %1 → %2")
                           .arg(before.statusCode)
                           .arg(sent.statusCode);
        if (before.headers != sent.headers)
            changed << QStringLiteral("Headers changed");
        if (before.body.view() != sent.body.view())
            changed << QStringLiteral("Body changed: %1 → %2 bytes")
                           .arg(before.body.size())
                           .arg(sent.body.size());
        lines << (changed.isEmpty()
                      ? QStringLiteral("Response sent as it came")
                      : QStringLiteral("Response edited: ") + changed.join(QStringLiteral("; ")));
    }
    for (const std::string& note : trace.notes)
        lines << qt(note);
    return lines;
}

} // namespace qg::PausedEditing
