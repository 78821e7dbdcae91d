#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qg {

// Owning holders for OpenSSL objects: every handle the engine makes lives in one of these from
// the call that returns it, so no way out of a function (early return or failure) leaks one.
// Each holder calls the object's own free function; these deleters are the only place the
// engine frees an OpenSSL object by hand.
template <auto Free> struct OpenSslDeleter
{
    template <typename T> void operator()(T* handle) const noexcept { Free(handle); }
};

template <typename T, auto Free> using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

using X509Ptr = OpenSslPtr<X509, X509_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;
using SslSessionPtr = OpenSslPtr<SSL_SESSION, SSL_SESSION_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
// ASN1_OCTET_STRING and ASN1_IA5STRING are both ASN1_STRING.
using Asn1StringPtr = OpenSslPtr<ASN1_STRING, ASN1_STRING_free>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralNamePtr = OpenSslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

// Memory OpenSSL allocated for us (DER from i2d_*, PEM labels and headers): OPENSSL_free is a
// macro, so it gets a deleter of its own.
struct OpenSslMemoryDeleter
{
    void operator()(void* memory) const noexcept { OPENSSL_free(memory); }
};
template <typename T> using OpenSslMemory = std::unique_ptr<T, OpenSslMemoryDeleter>;

} // namespace qg
