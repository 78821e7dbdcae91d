#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qg {

struct X509Deleter
{
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct EvpPkeyDeleter
{
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// The application's own root certificate authority and the per-host TLS server contexts it
// issues for decrypted tunnels.
//
// One instance per run, shared by the application model, the proxy server and every
// connection. The root fields are fixed at construction and may be read from any thread
// without locking. serverContext() may be called from any number of event-loop threads at
// once; the contexts it returns are shared by reference and are safe for concurrent use (each
// connection makes its own SSL from them).
class CertificateAuthority
{
  public:
    static constexpr std::string_view certificateFileName = "root-ca.cert.pem";
    static constexpr std::string_view keyFileName = "root-ca.key.pem";

    // Reuses the root stored in `directory` while it has more than 30 days left; otherwise
    // (missing, unreadable or malformed files, or close to expiry) makes a new root and replaces
    // both files. Fails only when the directory, the certificate or a file cannot be made.
    static Result<std::shared_ptr<CertificateAuthority>>
    loadOrCreate(const std::filesystem::path& directory, std::string_view commonName);

    // Builds and signs a self-signed root for `key` valid from `now` - 1 h to `now` + 3650 days.
    static Result<X509Ptr> makeRootCertificate(
        std::string_view commonName,
        EVP_PKEY* key,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // A new P-256 key.
    static Result<EvpPkeyPtr> generateKey();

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
    Result<std::shared_ptr<SSL_CTX>> serverContext(std::string_view host);

    // The four bytes of a dotted-decimal IPv4 literal, or nothing.
    static std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view host);

    // How many leaf certificates this authority has issued (diagnostics and tests).
    std::size_t issuedLeafCount() const noexcept
    {
        return issuedLeafCount_.load(std::memory_order_relaxed);
    }

  private:
    struct Leaf
    {
        X509Ptr certificate;
        EvpPkeyPtr key;
    };

    // Returns the leaf for a lower-cased host, issuing it when absent. Only the thread that holds
    // the issuing turn may call it; leafCache_ is touched by nobody else.
    Result<const Leaf*> makeLeaf(const std::string& host);

    std::string commonName_;
    EvpPkeyPtr rootKey_;
    X509Ptr rootCertificate_;
    std::string rootCertificatePEM_;
    Bytes rootCertificateDER_;
    std::chrono::system_clock::time_point rootNotValidAfter_;
    std::array<std::uint8_t, 20> rootSubjectKeyIdentifier_{};

    // The context cache is split into shards by host, each with its own reader-writer lock,
    // so that event-loop threads asking for known hosts seldom touch the same lock word and
    // never exclude one another. No shard lock is held across key generation or signing: issuing is
    // a turn that one thread at a time holds (issuing_, guarded by issueLock_), so issuances are
    // serialised and an asker for a host being issued waits for the turn, then finds the host
    // cached. A shard lock and issueLock_ are never held together.
    static constexpr std::size_t kShardCount = 16;
    struct alignas(64) Shard
    {
        std::shared_mutex lock;
        std::unordered_map<std::string, std::shared_ptr<SSL_CTX>> contexts;
    };
    Shard& shardFor(const std::string& host);
    std::shared_ptr<SSL_CTX> cachedContext(Shard& shard, const std::string& host);

    std::array<Shard, kShardCount> contextCache_;
    std::mutex issueLock_;
    std::condition_variable issued_;
    bool issuing_ = false;
    std::unordered_map<std::string, Leaf> leafCache_;
    std::atomic<std::size_t> issuedLeafCount_{0};
};

} // namespace qg
