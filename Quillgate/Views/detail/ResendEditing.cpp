#include "Views/detail/ResendEditing.h"

#include "QuillgateCore/http/RequestTarget.h"
#include "Views/common/MockEditing.h"

#include <QByteArray>
#include <QStringDecoder>

namespace qg::ResendEditing {

bool isTextBody(const Bytes& body)
{
    for (unsigned char c : body.view())
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
    return !utf8.hasError();
}

Fields fieldsOf(const CapturedRequest& request)
{
    Fields fields;
    fields.method = QString::fromStdString(request.method);
    fields.url = QString::fromStdString(request.urlString());
    fields.headers = MockEditing::headersText(request.headers);
    if (isTextBody(request.body))
        fields.body =
            QString::fromUtf8(request.body.data(), static_cast<qsizetype>(request.body.size()));
    else
        fields.bytes = request.body;
    return fields;
}

std::variant<CapturedRequest, QString> request(const Fields& fields)
{
    const std::string method = fields.method.trimmed().toStdString();
    // A token: letters, digits and the few marks HTTP allows, no spaces.
    if (method.empty() ||
        method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                 "!#$%&'*+-.^_`|~") != std::string::npos)
        return QStringLiteral("The method must be one word, such as GET or POST.");
    if (method == "CONNECT")
        return QStringLiteral("A CONNECT has no request to send.");
    const auto uri = http::parseAbsoluteURI(fields.url.trimmed().toStdString());
    if (!uri || uri->port < 1 || uri->port > 65535 ||
        uri->host.find_first_of(" \t/") != std::string::npos)
        return QStringLiteral("The URL must be a whole http address, such as "
                              "http://example.com/path.");
    CapturedRequest out;
    out.method = method;
    out.scheme = uri->scheme;
    out.host = uri->host;
    out.port = uri->port;
    out.path = uri->path;
    out.headers = MockEditing::parseHeaders(fields.headers);
    if (fields.body) {
        const QByteArray utf8 = fields.body->toUtf8();
        out.body = Bytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    } else {
        out.body = fields.bytes;
    }
    return out;
}

} // namespace qg::ResendEditing
