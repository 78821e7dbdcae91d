#include "QuillgateCore/proxy/CertificatePage.h"
#include "QuillgateCore/proxy/ProxyHandler.h"

namespace qg {

void ProxyHandler::serveCertificatePage(std::string_view path, bool closeAfter)
{
    if (!context_)
        return;
    // The query string is ignored: the first non-empty piece before a "?".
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

    const auto& authority = *runtime_->certificateAuthority();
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
    writeResponseHead(std::move(head));
    writeResponseBody(std::move(body));
    writeResponseEnd();
    flush();
    finishResponse(closeAfter);
}

} // namespace qg
