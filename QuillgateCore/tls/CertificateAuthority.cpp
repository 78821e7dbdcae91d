#include "QuillgateCore/tls/CertificateAuthority.h"

#include <cstdio>
#include <openssl/sha.h>
#include <utility>

namespace qg {

Result<std::shared_ptr<CertificateAuthority>>
CertificateAuthority::loadOrCreate(const std::filesystem::path& directory,
                                   std::string_view commonName)
{
    auto root = StoredRoot::loadOrCreate(directory, commonName);
    if (!root)
        return root.error();
    return std::make_shared<CertificateAuthority>(
        std::string(commonName), std::move(root->key), std::move(root->certificate));
}

CertificateAuthority::CertificateAuthority(std::string commonName,
                                           EvpPkeyPtr rootKey,
                                           X509Ptr rootCertificate)
    : commonName_(std::move(commonName)), rootKey_(std::move(rootKey)),
      rootCertificate_(std::move(rootCertificate)),
      rootNotValidAfter_(certificates::notAfterOf(rootCertificate_.get())
                             .value_or(std::chrono::system_clock::time_point{})),
      rootSubjectKeyIdentifier_(certificates::subjectKeyIdentifierOf(rootCertificate_.get())),
      leaves_({rootCertificate_.get(), rootKey_.get(), rootSubjectKeyIdentifier_})
{
    if (auto der = certificates::derOf(rootCertificate_.get())) {
        rootCertificatePEM_ = certificates::pemEncode("CERTIFICATE", *der);
        rootCertificateDER_ = Bytes(std::move(*der));
    }
}

CertificateAuthority::~CertificateAuthority() = default;

std::string CertificateAuthority::rootFingerprint() const
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(rootCertificateDER_.data()),
           rootCertificateDER_.size(),
           digest);
    std::string text;
    text.reserve(3 * sizeof digest);
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        if (i > 0)
            text += ':';
        text += pair;
    }
    return text;
}

} // namespace qg
