#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/tls/CertificateProfiles.h"
#include "QuillgateCore/tls/LeafCache.h"
#include "QuillgateCore/tls/OpenSslHandles.h"
#include "QuillgateCore/tls/StoredRoot.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

// The application's own root certificate authority and the per-host TLS server contexts it
// issues for decrypted tunnels.
//
// One instance per run, shared by the application model, the proxy server and every
// connection. The root fields are fixed at construction and may be read from any thread
// without locking. serverContext() may be called from any number of event-loop threads at
// once; the contexts it returns are shared by reference and are safe for concurrent use (each
// connection makes its own SSL from them).
//
// The work is done by its parts: StoredRoot (the root's files), certificates:: (the X.509
// profiles), LeafCache (the per-host leaves and contexts) and makeServerContext.
class CertificateAuthority
{
  public:
    static constexpr std::string_view certificateFileName = StoredRoot::certificateFileName;
    static constexpr std::string_view keyFileName = StoredRoot::keyFileName;

    // Reuses the root stored in `directory` while it has more than 30 days left; otherwise
    // (missing, unreadable or malformed files, or close to expiry) makes a new root and replaces
    // both files. Fails only when the directory, the certificate or a file cannot be made.
    static Result<std::shared_ptr<CertificateAuthority>>
    loadOrCreate(const std::filesystem::path& directory, std::string_view commonName);

    CertificateAuthority(std::string commonName, EvpPkeyPtr rootKey, X509Ptr rootCertificate);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    const std::string& commonName() const noexcept { return commonName_; }
    // Owned by the authority; valid for its lifetime.
    X509* rootCertificate() const noexcept { return rootCertificate_.get(); }
    const std::string& rootCertificatePEM() const noexcept { return rootCertificatePEM_; }
    const Bytes& rootCertificateDER() const noexcept { return rootCertificateDER_; }
    std::chrono::system_clock::time_point rootNotValidAfter() const noexcept
    {
        return rootNotValidAfter_;
    }
    // SHA-256 of the DER as 32 "%02X" pairs joined by ':'.
    std::string rootFingerprint() const;
    // SHA-1 of the root public key's bit-string contents.
    const std::array<std::uint8_t, 20>& rootSubjectKeyIdentifier() const noexcept
    {
        return rootSubjectKeyIdentifier_;
    }

    // The TLS server context for a CONNECT host (compared ignoring case), issuing its leaf
    // on first use. Failures are not cached: the next call tries again.
    Result<std::shared_ptr<SSL_CTX>> serverContext(std::string_view host)
    {
        return leaves_.serverContext(host);
    }

    // The four bytes of a dotted-decimal IPv4 literal, or nothing.
    static std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view host)
    {
        return certificates::ipv4Bytes(host);
    }

    // How many leaf certificates this authority has issued (diagnostics and tests).
    std::size_t issuedLeafCount() const noexcept { return leaves_.issuedLeafCount(); }

  private:
    std::string commonName_;
    EvpPkeyPtr rootKey_;
    X509Ptr rootCertificate_;
    std::string rootCertificatePEM_;
    Bytes rootCertificateDER_;
    std::chrono::system_clock::time_point rootNotValidAfter_;
    std::array<std::uint8_t, 20> rootSubjectKeyIdentifier_{};
    // Borrows the root key and certificate above, so it is declared (and made) after them.
    LeafCache leaves_;
};

} // namespace qg
