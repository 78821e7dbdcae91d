#include "QuillgateCore/proxy/CertificatePageExchange.h"

#include "QuillgateCore/proxy/CertificatePage.h"
#include "QuillgateCore/proxy/ClientConnection.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

namespace qg {

CertificatePageExchange::CertificatePageExchange(
    std::weak_ptr<ClientConnection> client,
    std::shared_ptr<const CertificateAuthority> authority,
    std::string path,
    bool closeAfter)
    : client_(std::move(client)), authority_(std::move(authority)), path_(std::move(path)),
      closeAfter_(closeAfter)
{
}

void CertificatePageExchange::start()
{
    auto client = client_.lock();
    if (!client || !client->channel())
        return;
    // The query string is ignored: the first non-empty piece before a "?".
    const std::string_view path = path_;
    std::string_view file = path;
    if (!path.empty()) {
        const auto question = path.find('?');
        if (question == 0) {
            const std::string_view after = path.substr(1);
            file = after.empty() ? path : after;
        } else if (question != std::string_view::npos) {
            file = path.substr(0, question);
        }
    }

    const CertificateAuthority& authority = *authority_;
    Bytes body;
    std::string contentType;
    std::string disposition;
    if (file == "/quillgate-root-ca.pem") {
        body = Bytes(authority.rootCertificatePEM());
        contentType = "application/x-pem-file";
        disposition = "attachment; filename=\"quillgate-root-ca.pem\"";
    } else if (file == "/quillgate-root-ca.cer") {
        body = authority.rootCertificateDER();
        contentType = "application/x-x509-ca-cert";
        disposition = "attachment; filename=\"quillgate-root-ca.cer\"";
    } else {
        body = Bytes(
            CertificatePage::html(authority.rootFingerprint(), authority.rootNotValidAfter()));
        contentType = "text/html; charset=utf-8";
    }

    http::HttpResponseHead head;
    head.status = 200;
    head.reasonPhrase = "OK";
    head.headers.push_back({"Content-Type", std::move(contentType)});
    head.headers.push_back({"Content-Length", std::to_string(body.size())});
    head.headers.push_back({"Cache-Control", "no-store"});
    if (!disposition.empty())
        head.headers.push_back({"Content-Disposition", std::move(disposition)});
    client->writeResponseHead(std::move(head));
    client->writeResponseBody(std::move(body));
    client->writeResponseEnd();
    client->flush();
    client->finishResponse(closeAfter_);
}

} // namespace qg
