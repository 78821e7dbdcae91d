#pragma once

#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace qg::test {

// A self-signed P-256 certificate made at run time for TLS tests, valid for the given DNS names
// and IP addresses (subject alternative names).
struct TestCertificate
{
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
    std::string pem; // the certificate, for trust stores and curl --cacert

    static TestCertificate make(const std::string& commonName,
                                const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses);

    // A server context presenting this certificate (TLS 1.2+, ALPN "http/1.1" when offered).
    std::shared_ptr<SSL_CTX> serverContext() const;
    // A client context that trusts only this certificate (verification on) or nothing (off).
    std::shared_ptr<SSL_CTX> clientContext(bool verify) const;
};

} // namespace qg::test
