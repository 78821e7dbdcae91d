#include "TestCertificate.h"

#include "QuillgateCore/tls/OpenSslHandles.h"

#include <cstring>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace qg::test {

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

int selectHttp11(SSL*,
                 const unsigned char** out,
                 unsigned char* outlen,
                 const unsigned char* in,
                 unsigned int inlen,
                 void*)
{
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof(kHttp11), in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

TestCertificate TestCertificate::make(const std::string& commonName,
                                      const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ipAddresses)
{
    TestCertificate result;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key, "key");
    result.key.reset(key, EVP_PKEY_free);

    X509* cert = X509_new();
    check(cert, "X509_new");
    result.certificate.reset(cert, X509_free);
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name,
                               "CN",
                               MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1,
                               -1,
                               0);
    X509_set_issuer_name(cert, name);

    std::string san;
    for (const auto& dns : dnsNames) {
        san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    }
    for (const auto& ip : ipAddresses) {
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    auto addExtension = [&](int nid, const std::string& value) {
        const X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
        check(ext != nullptr, "extension");
        X509_add_ext(cert, ext.get(), -1);
    };
    addExtension(NID_basic_constraints, "critical,CA:TRUE");
    if (!san.empty()) {
        addExtension(NID_subject_alt_name, san);
    }
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "memory BIO");
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    result.pem.assign(data, static_cast<std::size_t>(size));
    return result;
}

std::shared_ptr<SSL_CTX> TestCertificate::serverContext() const
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx, "server context");
    std::shared_ptr<SSL_CTX> holder(ctx, SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    check(SSL_CTX_use_certificate(ctx, certificate.get()) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(ctx, key.get()) == 1, "use key");
    SSL_CTX_set_alpn_select_cb(ctx, &selectHttp11, nullptr);
    return holder;
}

std::shared_ptr<SSL_CTX> TestCertificate::clientContext(bool verify) const
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    check(ctx, "client context");
    std::shared_ptr<SSL_CTX> holder(ctx, SSL_CTX_free);
    if (verify) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), certificate.get());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
    return holder;
}

} // namespace qg::test
